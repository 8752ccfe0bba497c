// Read-copy-update for one processor without forced preemption.
//
// A reader cannot be switched away from, so every context switch, every
// tick that interrupted user mode and every run of the softirq loop in the
// softirq thread is a quiescent state: all readers that could have seen an
// old version have finished.  Callbacks wait on one FIFO list; the part up
// to `done_tail` has seen a quiescent state since it was queued and is run
// by softirq 9, the rest waits for the next one.
#include "nolvo/kernel.h"
#include "nolvo/bottom_half.h"
#include "nolvo/rcupdate.h"
#include "nolvo/sched.h"
#include "nolvo/slab.h"
#include "nolvo/softirq.h"
#include "nolvo/spinlock.h"
#include "nolvo/srcu.h"
#include "../../startup/boot_services.h"

int rcu_scheduler_active;

namespace {
struct rcu_cb_block {
  struct rcu_entry *list;        // the first callback
  struct rcu_entry **done_tail;  // the link after the last callback past its grace period
  struct rcu_entry **tail;       // the last link
};
constinit struct rcu_cb_block rcu_cbs = {nullptr, &rcu_cbs.list, &rcu_cbs.list};

// Interrupts off.  Takes the done callbacks off the list, terminated.
struct rcu_entry *take_done(void) {
  if (rcu_cbs.done_tail == &rcu_cbs.list) return nullptr;
  struct rcu_entry *done = rcu_cbs.list;
  rcu_cbs.list = *rcu_cbs.done_tail;
  *rcu_cbs.done_tail = nullptr;
  if (rcu_cbs.tail == rcu_cbs.done_tail) rcu_cbs.tail = &rcu_cbs.list;
  rcu_cbs.done_tail = &rcu_cbs.list;
  return done;
}

// Runs a detached chain in order, each callback with bottom halves
// disabled.  A function word below 4096 is the offset of the entry in an
// object to free.
void invoke_chain(struct rcu_entry *head) {
  while (head) {
    struct rcu_entry *next = head->next;
    unsigned long word = (unsigned long)head->func;
    local_bh_disable();
    if (word < RCU_KFREE_OFFSET_LIMIT) {
      kvfree((char *)head - word);
    } else {
      rcu_callback_t func = head->func;
      head->func = nullptr;
      func(head);
    }
    local_bh_enable();
    head = next;
  }
}

// Softirq 9.
void rcu_run_callbacks(struct softirq_action *) {
  unsigned long flags;
  local_irq_save(flags);
  struct rcu_entry *done = take_done();
  local_irq_restore(flags);
  invoke_chain(done);
}
} // namespace

void call_rcu(struct rcu_entry *head, rcu_callback_t func) {
  head->func = func;
  head->next = nullptr;
  unsigned long flags;
  local_irq_save(flags);
  *rcu_cbs.tail = head;
  rcu_cbs.tail = &head->next;
  // The idle task switches only when asked to: ask, so that the switch comes soon.
  if (current_task->flags & PF_IDLE) resched_cpu_request(0);
  local_irq_restore(flags);
}

void __kfree_rcu(struct rcu_entry *head, unsigned long offset) { call_rcu(head, (rcu_callback_t)offset); }

// A caller that may sleep is outside every reader: on one processor a grace
// period has passed already.
void synchronize_rcu(void) {}

void rcu_report_quiescent(void) {
  unsigned long flags;
  local_irq_save(flags);
  if (rcu_cbs.done_tail != rcu_cbs.tail) {
    rcu_cbs.done_tail = rcu_cbs.tail;
    softirq_raise_irqs_off(RCU_SOFTIRQ);
  }
  local_irq_restore(flags);
}

void rcu_tick_check(int user_tick) {
  if (user_tick) {
    rcu_report_quiescent();
    return;
  }
  // In the kernel: a switch reports the quiescent state, so ask for one.
  if (rcu_cbs.done_tail != rcu_cbs.tail) {
    set_task_thread_flag(current_task, TIF_NEED_RESCHED);
    __preempt_count &= ~PREEMPT_NEED_RESCHED;
  }
}

void wakeme_after_rcu(struct rcu_entry *head) { complete(&container_of(head, struct rcu_wait_record, head)->completion); }

void __wait_rcu_gp(bool checktiny, int n, call_rcu_func_t *crcu_array, struct rcu_wait_record *rs_array) {
  auto skipped = [&](int i) {
    if (checktiny && crcu_array[i] == call_rcu) return true;
    for (int j = 0; j < i; j++)
      if (crcu_array[j] == crcu_array[i]) return true;
    return false;
  };
  for (int i = 0; i < n; i++) {
    if (skipped(i)) continue;
    init_completion(&rs_array[i].completion);
    crcu_array[i](&rs_array[i].head, wakeme_after_rcu);
  }
  for (int i = 0; i < n; i++) {
    if (skipped(i)) continue;
    wait_for_completion(&rs_array[i].completion);
  }
}

// While only the boot task runs there is nobody to switch to, so no grace
// period could end by a switch; but that one task, able to sleep here, is
// outside every reader, so every callback queued so far is past its grace
// period and runs right here (callbacks they queue too).
static void rcu_barrier_single_task(void) {
  for (;;) {
    unsigned long flags;
    local_irq_save(flags);
    rcu_cbs.done_tail = rcu_cbs.tail;
    struct rcu_entry *done = take_done();
    local_irq_restore(flags);
    if (!done) return;
    invoke_chain(done);
  }
}

void rcu_barrier(void) {
  if (READ_ONCE(rcu_scheduler_active) == RCU_SCHEDULER_INACTIVE) {
    rcu_barrier_single_task();
    return;
  }
  // The list is FIFO: once this callback ran, every earlier one has.
  call_rcu_func_t crcu = call_rcu;
  struct rcu_wait_record rs;
  __wait_rcu_gp(false, 1, &crcu, &rs);
}

// ---- start-up ------------------------------------------------------------------------

void __init rcu_setup(void) {
  softirq_register_action(RCU_SOFTIRQ, rcu_run_callbacks);
  srcu_init();
}

// From here on other tasks run, and grace periods end by switches.
void __init rcu_scheduler_starting(void) { WRITE_ONCE(rcu_scheduler_active, RCU_SCHEDULER_RUNNING); }
