// Softirqs, bottom-half control and tasklets.
//
// Ten numbered actions that interrupt handlers and other code mark pending;
// they run soon afterwards with interrupts enabled, at interrupt exit, when
// bottom halves are enabled again, or in the softirq thread once they keep
// coming back.  Lower numbers run first.  Tasklets are small deferred
// functions queued on softirqs 0 ("HI") and 6 ("TASKLET").
#pragma once

#include "nolvo/bitops.h"
#include "nolvo/bottom_half.h"
#include "nolvo/compiler.h"
#include "nolvo/sched.h"
#include "nolvo/x86/hw_irq.h"

#define HI_SOFTIRQ 0
#define TIMER_SOFTIRQ 1
#define NET_TX_SOFTIRQ 2
#define NET_RX_SOFTIRQ 3
#define BLOCK_SOFTIRQ 4
#define IRQ_POLL_SOFTIRQ 5
#define TASKLET_SOFTIRQ 6
#define SCHED_SOFTIRQ 7
#define HRTIMER_SOFTIRQ 8
#define RCU_SOFTIRQ 9
#define NR_SOFTIRQS 10

// The softirq field of the context word: 0x100 while a loop runs, 0x200
// per bottom-half disable (nolvo/bottom_half.h).
#define SOFTIRQ_OFFSET 0x100u
#define HARDIRQ_MASK 0xf0000u

static inline bool in_hardirq(void) { return (__preempt_count & HARDIRQ_MASK) != 0; }
static inline bool in_serving_softirq(void) { return (__preempt_count & SOFTIRQ_OFFSET) != 0; }

// One entry of the action table; the action gets its own entry.
struct softirq_action {
  void (*action)(struct softirq_action *entry);
};

extern struct softirq_action softirq_actions[NR_SOFTIRQS];
// Runs of each action, for the "softirqs" report.
extern u32 softirq_run_counts[NR_SOFTIRQS];
extern const char *const softirq_names[NR_SOFTIRQS];
// The processor's softirq thread, null until it exists.
extern struct task_struct *softirq_thread;

// The pending mask: the low 16 bits of the interrupt statistics' first word.
static inline u32 softirq_pending(void) { return READ_ONCE(irq_stat.softirq_pending) & 0xffffu; }

// Stores the action of a softirq (start-up only).
void softirq_register_action(unsigned int nr, void (*action)(struct softirq_action *));
// Marks a softirq pending; interrupts must be off.
void softirq_mark_pending(unsigned int nr);
// Marks it pending and, outside interrupt context, wakes the softirq thread.
void softirq_raise_irqs_off(unsigned int nr);
void softirq_raise(unsigned int nr);
// Outside interrupt context: runs what is pending on the softirq stack,
// unless the softirq thread takes over.
void softirq_run_pending_now(void);
// The softirq thread is runnable and may be left the work: it exists, runs,
// is not being parked, and no tasklet softirq (0 or 6) is pending.
bool softirq_thread_takes_over(void);
// Wakes the softirq thread if it exists and does not run already.
void softirq_thread_wake(void);
// The softirq thread's check and one pass of its body.
int softirq_thread_should_run(unsigned int cpu);
void softirq_thread_body(unsigned int cpu);

// ---- tasklets ------------------------------------------------------------------------

#define TASKLET_STATE_SCHED 0  // queued until just before the function runs

struct tasklet {
  struct tasklet *next;
  unsigned long state;
  u32 disable_count;  // runs only while 0
  bool pass_self;     // the function takes the tasklet, else `data`
  union {
    void (*func)(unsigned long data);
    void (*callback)(struct tasklet *t);
  };
  unsigned long data;
};

void tasklet_setup(struct tasklet *t, void (*callback)(struct tasklet *));
void tasklet_init(struct tasklet *t, void (*func)(unsigned long), unsigned long data);
void __tasklet_schedule(struct tasklet *t);
void __tasklet_hi_schedule(struct tasklet *t);
// Queues the tasklet unless it is queued already.
static inline void tasklet_schedule(struct tasklet *t) {
  if (!test_and_set_bit(TASKLET_STATE_SCHED, &t->state)) __tasklet_schedule(t);
}
static inline void tasklet_hi_schedule(struct tasklet *t) {
  if (!test_and_set_bit(TASKLET_STATE_SCHED, &t->state)) __tasklet_hi_schedule(t);
}
// A disabled tasklet stays queued and is retried until enabled.
static inline void tasklet_disable(struct tasklet *t) { __atomic_add_fetch(&t->disable_count, 1, __ATOMIC_SEQ_CST); }
static inline void tasklet_enable(struct tasklet *t) { __atomic_sub_fetch(&t->disable_count, 1, __ATOMIC_SEQ_CST); }
// Waits until the tasklet is neither queued nor running; it stays unqueued.
void tasklet_kill(struct tasklet *t);
