// The task record and the running task, smallest form: the boot task is the only task; the fields are those the code built so far reads.
#pragma once

#include <nolvo/types.h>
#include <nolvo/x86/thread_state.h>

#define TASK_COMM_LEN 16
#define STACK_END_MAGIC 0x57ac6e9du

// Thread-flag bits.
#define TIF_NOTIFY_RESUME 1
#define TIF_SIGPENDING 2
#define TIF_NEED_RESCHED 3
#define TIF_SINGLESTEP 4
#define TIF_NEED_FPU_LOAD 14
#define TIF_IO_BITMAP 22
#define TIF_FORCED_TF 24
#define TIF_BLOCKSTEP 25

struct mm_struct;

struct task_struct {
  unsigned long thread_flags;
  unsigned long *stack;          // lowest word: the end-of-stack marker
  int pid;
  char comm[TASK_COMM_LEN];
  struct mm_struct *mm;          // null for kernel threads
  int pagefault_disabled;        // sections that disabled page faults
  u64 pending_signals;           // bit n - 1: signal n is pending
  unsigned int uid;              // credentials: the user id
  struct x86_thread_state thread;
};

extern struct task_struct init_task;
extern struct task_struct *current_task;

static inline bool test_task_thread_flag(const struct task_struct *t, int bit) {
  return (t->thread_flags >> bit) & 1;
}
static inline bool task_signal_pending(const struct task_struct *t) {
  return test_task_thread_flag(t, TIF_SIGPENDING);
}
static inline bool task_sigkill_pending(const struct task_struct *t) {
  return (t->pending_signals >> (9 - 1)) & 1;
}
static inline bool task_stack_end_corrupted(const struct task_struct *t) {
  return t->stack && *t->stack != STACK_END_MAGIC;
}

// Page-fault disabling: while the count is nonzero a fault on a user page
// fails at once instead of sleeping.
static inline void pagefault_disable(void) {
  current_task->pagefault_disabled++;
  __asm__ __volatile__("" ::: "memory");
}
static inline void pagefault_enable(void) {
  __asm__ __volatile__("" ::: "memory");
  current_task->pagefault_disabled--;
}
static inline bool pagefault_disabled(void) { return current_task->pagefault_disabled != 0; }

// The execution-context word: bits 0-7 preemption depth, 8-15 softirq,
// 16-19 hard interrupt, 20-23 NMI, bit 31 the inverted need-resched bit.
extern "C" u32 __preempt_count;
#define PREEMPT_NEED_RESCHED 0x80000000u
#define HARDIRQ_OFFSET 0x10000u
#define NMI_OFFSET 0x100000u
#define NMI_MASK 0xf00000u
#define INTERRUPT_MASK 0xffff00u
static inline bool in_interrupt(void) { return (__preempt_count & INTERRUPT_MASK) != 0; }
// Nesting of preemption-disabled sections and interrupts, without the
// need-resched bit.
static inline bool faulthandler_disabled(void) {
  return pagefault_disabled() || (__preempt_count & ~PREEMPT_NEED_RESCHED) != 0;
}
