// The task switch: the stack switch (x86/entry/switch_to.S), the work done
// on every switch (x86_switch_to) and the first frames of a new task.
#pragma once

// Offsets the switch routine uses.  The canary lies in the fixed head of
// the task record (checked below).  The saved stack pointer lies in the
// architecture part at the record's end, which moves whenever the record
// grows: x86/kernel/process_32.cpp publishes its offset as an absolute
// symbol that the assembler code addresses through.
#define TASK_CANARY_OFFSET 12
#define TASK_SWITCH_SP_OFFSET task_switch_sp_offset
#define STACK_CANARY_OFFSET 0x14  // the canary word in the stack-protector area

#ifndef __ASSEMBLY__
#include "nolvo/sched.h"
#include "nolvo/x86/ptrace.h"

static_assert(__builtin_offsetof(task_struct, canary) == TASK_CANARY_OFFSET);

// What the stack switch leaves at an inactive task's switch_stack_pointer.
struct inactive_task_frame {
  unsigned long flags;
  unsigned long si;
  unsigned long di;
  unsigned long bx;   // a new kernel thread: its function (0 for a user task)
  unsigned long bp;   // a new task: the encoded address of its saved_regs
  unsigned long ret_addr;
};
static_assert(sizeof(inactive_task_frame) == 24);

// A new task's stack top: the inactive frame right below the user frame.
struct fork_frame {
  struct inactive_task_frame frame;
  struct saved_regs regs;
};
static_assert(sizeof(fork_frame) == 24 + 68);
static_assert(sizeof(saved_regs) + TOP_OF_KERNEL_STACK_PADDING == 76);

extern "C" {
// Saves EBP, EBX, EDI, ESI and EFLAGS on prev's stack, moves to next's
// stack, loads next's stack canary, restores next's registers and runs
// x86_switch_to(prev, next).  Returns, in next's context, the task that
// ran before.
struct task_struct *x86_task_stack_switch(struct task_struct *prev, struct task_struct *next);
struct task_struct *x86_switch_to(struct task_struct *prev, struct task_struct *next);
// First code of every new task (the return address of its first frame).
void x86_ret_from_fork(void);
// Called by x86_ret_from_fork: finishes the switch into the new task.
void x86_schedule_tail_call(struct task_struct *prev);
// Called by x86_ret_from_fork when a kernel thread's function returned.
void x86_kernel_thread_return(struct saved_regs *regs, long result);
// The return-to-user work on a new task's way out (the IRET exit follows).
void x86_fork_return_work(struct saved_regs *regs);
// The stack-protector area (its canary word at offset 0x14).
extern u32 stack_canary_area[6];
}

// The canary word the running task's stack protector compares against.
static inline u32 x86_stack_canary_current(void) { return stack_canary_area[STACK_CANARY_OFFSET / 4]; }
#endif
