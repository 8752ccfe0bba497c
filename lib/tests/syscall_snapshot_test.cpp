// Capturing the system call of a task: one blocked in read (its frame
// built on a stand-in stack), the caller itself, a running task, and a task
// whose stack is gone.
#include "nolvo/errno.h"
#include "nolvo/ktest.h"
#include "nolvo/sched.h"
#include "nolvo/slab.h"
#include "nolvo/string.h"
#include "nolvo/syscall_snapshot.h"
#include "nolvo/x86/ptrace.h"
#include "nolvo/x86/segment.h"
#include "nolvo/x86/thread_state.h"

static void t_snapshot_blocked_in_read(struct ktest *t) {
  struct task_struct *task = (struct task_struct *)kzalloc(sizeof(*task), GFP_KERNEL);
  unsigned long *stack = (unsigned long *)kzalloc(THREAD_SIZE, GFP_KERNEL);
  KT_ASSERT_TRUE(t, task && stack);
  task->kernel_stack = stack;
  task->state = TASK_INTERRUPTIBLE;
  refcount_set(&task->stack_refs, 1);
  struct saved_regs *regs = task_pt_regs(task);
  regs->orig_ax = 3;  // read(5, 0x8050000, 64)
  regs->bx = 5;
  regs->cx = 0x8050000;
  regs->dx = 64;
  regs->si = 0xfffffff0;
  regs->sp = 0xbffff000;
  regs->ip = 0x8048123;
  struct syscall_snapshot s;
  memset(&s, 0x77, sizeof(s));
  KT_ASSERT_EQ(t, task_syscall_snapshot(task, &s), 0);
  KT_EXPECT_EQ(t, s.number, 3);
  KT_EXPECT_EQ(t, s.args[0], 5u);
  KT_EXPECT_EQ(t, s.args[1], 0x8050000u);
  KT_EXPECT_EQ(t, s.args[2], 64u);
  KT_EXPECT_EQ(t, s.args[3], 0xfffffff0u);  // zero-extended
  KT_EXPECT_EQ(t, s.user_sp, 0xbffff000u);
  KT_EXPECT_EQ(t, s.user_ip, 0x8048123u);
  KT_EXPECT_EQ(t, refcount_read(&task->stack_refs), 1u);  // the reference went back
  // Outside a call the arguments read as zeros.
  regs->orig_ax = (unsigned long)-1;
  KT_ASSERT_EQ(t, task_syscall_snapshot(task, &s), 0);
  KT_EXPECT_EQ(t, s.number, -1);
  KT_EXPECT_EQ(t, s.args[0], 0u);
  KT_EXPECT_EQ(t, s.user_ip, 0x8048123u);
  // Running, and not the caller: no capture.
  task->state = TASK_RUNNING;
  KT_EXPECT_EQ(t, task_syscall_snapshot(task, &s), -EAGAIN);
  // A released stack (no reference left): zeros and -1.
  task->state = TASK_DEAD;
  refcount_set(&task->stack_refs, 0);
  memset(&s, 0x77, sizeof(s));
  KT_ASSERT_EQ(t, task_syscall_snapshot(task, &s), 0);
  KT_EXPECT_EQ(t, s.number, -1);
  KT_EXPECT_EQ(t, s.user_sp | s.user_ip | s.args[0] | s.args[5] | s.abi, 0u);
  kfree(stack);
  kfree(task);
}

static void t_snapshot_of_caller(struct ktest *t) {
  struct syscall_snapshot s;
  KT_ASSERT_EQ(t, task_syscall_snapshot(current_task, &s), 0);
  KT_EXPECT_EQ(t, s.number, (s32)task_pt_regs(current_task)->orig_ax);
}

static const struct ktest_case syscall_snapshot_cases[] = {
    KTEST_CASE(t_snapshot_blocked_in_read),
    KTEST_CASE(t_snapshot_of_caller),
};
KTEST_SUITE(syscall_snapshot, syscall_snapshot_cases);
