// Sleepable RCU: readers of a domain may sleep inside their sections.
//
// A reader increments one of the domain's two counters, chosen by bit 1 of
// gp_index + 1, and decrements it on leaving.  A grace period makes
// gp_index odd (new readers now count on the other counter), waits until
// the old counter drains, and makes it even again.  Grace periods run in
// the domain's work item; the queued callbacks run after them in order.
#pragma once

#include "nolvo/compiler.h"
#include "nolvo/rcupdate.h"
#include "nolvo/types.h"
#include "nolvo/wait.h"
#include "nolvo/workqueue.h"

struct srcu_struct {
  s16 reader_counts[2];
  u16 gp_index;         // even when idle, odd while a grace period runs
  u16 gp_index_wanted;  // the furthest index a caller asked for
  u8 gp_running;
  u8 gp_waiting;
  struct simple_wait_head gp_wait;  // "&ssp->srcu_wq"
  struct rcu_entry *cb_head;
  struct rcu_entry **cb_tail;
  struct work_item gp_work;  // srcu_drive_gp; before start-up its link sits on the early list
};

// 0.
int init_srcu_struct(struct srcu_struct *ssp);
// Warns and stops when a reader is inside; otherwise finishes pending work.
void cleanup_srcu_struct(struct srcu_struct *ssp);

static inline int srcu_read_lock(struct srcu_struct *ssp) {
  int idx = ((READ_ONCE(ssp->gp_index) + 1) & 2) / 2;
  WRITE_ONCE(ssp->reader_counts[idx], (s16)(ssp->reader_counts[idx] + 1));
  barrier();
  return idx;
}
void __srcu_read_unlock(struct srcu_struct *ssp, int idx);
static inline void srcu_read_unlock(struct srcu_struct *ssp, int idx) {
  barrier();
  __srcu_read_unlock(ssp, idx);
}

// Runs func(head) after a grace period of the domain.
void call_srcu(struct srcu_struct *ssp, struct rcu_entry *head, rcu_callback_t func);
// Waits for a grace period of the domain.
void synchronize_srcu(struct srcu_struct *ssp);
// Cookies: the gp_index at which the next full grace period will have ended.
unsigned long get_state_synchronize_srcu(struct srcu_struct *ssp);
unsigned long start_poll_synchronize_srcu(struct srcu_struct *ssp);
bool poll_state_synchronize_srcu(struct srcu_struct *ssp, unsigned long cookie);

// The domains' grace-period work.
void srcu_drive_gp(struct work_item *work);
// Start-up: grace periods requested so far are queued from here on.
void srcu_init(void);
