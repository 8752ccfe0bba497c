// Read-copy-update for one processor without forced preemption.
//
// Readers mark their sections with rcu_read_lock()/rcu_read_unlock() and
// read published pointers with rcu_dereference(); writers publish fully
// built objects with rcu_assign_pointer() and hand old ones to call_rcu().
// A reader cannot be switched away from, so the markers generate no code:
// any context switch, any tick that interrupted user mode and any run of
// the softirq loop in the softirq thread ends every reader.  Callbacks run
// in softirq 9 after such a quiescent state.
#pragma once

#include "nolvo/compiler.h"
#include "nolvo/atomic.h"
#include "nolvo/completion.h"

struct rcu_entry {
  struct rcu_entry *next;
  void (*func)(struct rcu_entry *head);
};
typedef void (*rcu_callback_t)(struct rcu_entry *head);

static __always_inline void rcu_read_lock(void) { barrier(); }
static __always_inline void rcu_read_unlock(void) { barrier(); }

// Bottom-half and scheduler flavours are the same sections here.
#define rcu_read_lock_bh rcu_read_lock
#define rcu_read_unlock_bh rcu_read_unlock
#define rcu_read_lock_sched rcu_read_lock
#define rcu_read_unlock_sched rcu_read_unlock

// Loads and stores of RCU-protected pointers.
#define rcu_dereference(p) READ_ONCE(p)
#define rcu_dereference_raw(p) READ_ONCE(p)
#define rcu_dereference_check(p, c) READ_ONCE(p)
#define rcu_dereference_protected(p, c) (p)
#define rcu_access_pointer(p) READ_ONCE(p)
// Orders the initialisation of the object before its publication.
#define rcu_assign_pointer(p, v) smp_store_release(&(p), (v))
// For values that need no ordering (null, or an object not yet visible).
#define RCU_INIT_POINTER(p, v) WRITE_ONCE((p), (v))

// Queues `func(head)` to run after a grace period.  Any context.
void call_rcu(struct rcu_entry *head, rcu_callback_t func);

// Waits for a grace period: every read section open before the call has
// ended.  A caller that may sleep is outside every reader, so on one
// processor it returns at once.
void synchronize_rcu(void);

// Waits until every callback queued before the call has run: queues one
// more and sleeps until softirq 9 ran it.  While only the boot task runs
// (before the scheduler starts other tasks) it runs every queued callback
// itself instead, since no switch could end a grace period then.
void rcu_barrier(void);

// A quiescent state: the callbacks queued so far are past their grace
// period.  Called at every context switch and by the softirq loop in the
// softirq thread.
void rcu_report_quiescent(void);

// Whether the scheduler runs other tasks yet (set at the end of start-up).
#define RCU_SCHEDULER_INACTIVE 0
#define RCU_SCHEDULER_RUNNING 1
extern int rcu_scheduler_active;

// A grace-period waiter: the callback completes the record that holds it.
struct rcu_wait_record {
  struct rcu_entry head;
  struct completion completion;
};
void wakeme_after_rcu(struct rcu_entry *head);
// Queues a waiter through each distinct function of `crcu_array` (with
// `checktiny`, call_rcu is skipped as satisfied) and waits for them all.
typedef void (*call_rcu_func_t)(struct rcu_entry *head, rcu_callback_t func);
void __wait_rcu_gp(bool checktiny, int n, call_rcu_func_t *crcu_array, struct rcu_wait_record *rs_array);

// kfree_rcu(ptr, field): frees the object holding the rcu_entry `field`
// after a grace period.  The callback word holds the field's offset, which
// the callback runner tells apart from a function address.
#define RCU_KFREE_OFFSET_LIMIT 4096
void __kfree_rcu(struct rcu_entry *head, unsigned long offset);
#define kfree_rcu(ptr, field) \
  __kfree_rcu(&(ptr)->field, __builtin_offsetof(__typeof__(*(ptr)), field))

// Marks a callback word that must never run: an rcu_entry that has not
// been queued yet (rcu_head_init) and the test for queued heads.
#define RCU_HEAD_UNQUEUED ((rcu_callback_t)~0UL)
static inline void rcu_head_init(struct rcu_entry *head) { head->func = RCU_HEAD_UNQUEUED; }
static inline bool rcu_head_after_call_rcu(const struct rcu_entry *head, rcu_callback_t f) {
  return READ_ONCE(head->func) == f;
}
