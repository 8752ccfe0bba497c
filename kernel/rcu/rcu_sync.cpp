// The reader fast-path switch: entering and leaving writers, the grace
// period callback that moves the stages on, and teardown.
#include "nolvo/kernel.h"
#include "nolvo/rcu_sync.h"
#include "nolvo/sched.h"
#include "nolvo/spinlock.h"

void rcu_sync_init_state(struct rcu_sync_state *rss) {
  rss->state = RCU_SYNC_IDLE;
  rss->count = 0;
  __init_waitqueue_head(&rss->gp_wait, "&rsp->gp_wait", nullptr);
  rss->cb_head.next = nullptr;
  rss->cb_head.func = nullptr;
}

void rcu_sync_start_entered(struct rcu_sync_state *rss) {
  rss->count++;
  rss->state = RCU_SYNC_PASSED;
}

// Runs one grace period after the stage changed.
static void rcu_sync_callback(struct rcu_entry *head) {
  struct rcu_sync_state *rss = container_of(head, struct rcu_sync_state, cb_head);
  WARN_ON_ONCE(READ_ONCE(rss->state) == RCU_SYNC_IDLE || READ_ONCE(rss->state) == RCU_SYNC_PASSED);
  unsigned long flags;
  local_irq_save(flags);
  if (rss->count) {
    // A writer came back before the switch went off: it stays on.
    WRITE_ONCE(rss->state, RCU_SYNC_PASSED);
    wake_up_all(&rss->gp_wait);
  } else if (rss->state == RCU_SYNC_REPLAY) {
    // A writer came and went again meanwhile: one more grace period.
    WRITE_ONCE(rss->state, RCU_SYNC_EXITING);
    call_rcu(&rss->cb_head, rcu_sync_callback);
  } else {
    WRITE_ONCE(rss->state, RCU_SYNC_IDLE);
  }
  local_irq_restore(flags);
}

void rcu_sync_enter_state(struct rcu_sync_state *rss) {
  bool first = false;
  unsigned long flags;
  local_irq_save(flags);
  if (rss->state == RCU_SYNC_IDLE) {
    WRITE_ONCE(rss->state, RCU_SYNC_ENTERING);
    WARN_ON_ONCE(rss->count);
    first = true;
  }
  rss->count++;
  local_irq_restore(flags);
  if (first) {
    // Every reader that could have seen the switch off has finished.
    synchronize_rcu();
    rcu_sync_callback(&rss->cb_head);
    return;
  }
  wait_event(rss->gp_wait, READ_ONCE(rss->state) >= RCU_SYNC_PASSED);
}

void rcu_sync_exit_state(struct rcu_sync_state *rss) {
  WARN_ON_ONCE(READ_ONCE(rss->state) == RCU_SYNC_IDLE);
  WARN_ON_ONCE(READ_ONCE(rss->count) == 0);
  unsigned long flags;
  local_irq_save(flags);
  if (!--rss->count) {
    if (rss->state == RCU_SYNC_PASSED) {
      WRITE_ONCE(rss->state, RCU_SYNC_EXITING);
      call_rcu(&rss->cb_head, rcu_sync_callback);
    } else if (rss->state == RCU_SYNC_EXITING) {
      WRITE_ONCE(rss->state, RCU_SYNC_REPLAY);
    }
  }
  local_irq_restore(flags);
}

void rcu_sync_teardown(struct rcu_sync_state *rss) {
  WARN_ON_ONCE(rss->count);
  WARN_ON_ONCE(READ_ONCE(rss->state) == RCU_SYNC_PASSED);
  unsigned long flags;
  local_irq_save(flags);
  if (rss->state == RCU_SYNC_REPLAY) WRITE_ONCE(rss->state, RCU_SYNC_EXITING);
  local_irq_restore(flags);
  if (READ_ONCE(rss->state) != RCU_SYNC_IDLE) {
    rcu_barrier();
    WARN_ON_ONCE(READ_ONCE(rss->state) != RCU_SYNC_IDLE);
  }
}
