// A switch that sends readers to a slow path while writers are about.
//
// Readers test rcu_sync_is_idle(): true means no writer has come since the
// last grace period, so the fast path is safe.  The first writer to enter
// waits for a grace period (every reader has then seen the switch off);
// the last writer to leave lets one more grace period pass before the
// switch goes back to idle, and a writer that comes meanwhile finds it
// still on without waiting.
#pragma once

#include "nolvo/rcupdate.h"
#include "nolvo/wait.h"

enum rcu_sync_stage : int {
  RCU_SYNC_IDLE = 0,
  RCU_SYNC_ENTERING = 1,
  RCU_SYNC_PASSED = 2,
  RCU_SYNC_EXITING = 3,
  RCU_SYNC_REPLAY = 4,
};

struct rcu_sync_state {
  int state;       // an rcu_sync_stage
  int count;       // writers inside
  struct wait_queue_head gp_wait;  // "&rsp->gp_wait"
  struct rcu_entry cb_head;
};

static inline bool rcu_sync_is_idle(const struct rcu_sync_state *rss) {
  return READ_ONCE(rss->state) == RCU_SYNC_IDLE;
}

void rcu_sync_init_state(struct rcu_sync_state *rss);
// Marks a writer inside from the start, without waiting (start-up use).
void rcu_sync_start_entered(struct rcu_sync_state *rss);
void rcu_sync_enter_state(struct rcu_sync_state *rss);
void rcu_sync_exit_state(struct rcu_sync_state *rss);
// Before the record goes: waits until a pending switch back has finished.
void rcu_sync_teardown(struct rcu_sync_state *rss);
