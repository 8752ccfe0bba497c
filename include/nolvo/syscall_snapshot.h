// The system call another task is in, read from the register frame its
// last kernel entry saved at the top of its kernel stack.
#pragma once

#include "nolvo/types.h"

struct task_struct;

struct syscall_snapshot {
  u64 user_sp;
  s32 number;  // -1 outside a system call
  u32 abi;
  u64 user_ip;
  u64 args[6];  // ebx, ecx, edx, esi, edi, ebp; zeros outside a call
};
static_assert(sizeof(struct syscall_snapshot) == 72);

// 0 with the record filled, or -EAGAIN while another task runs.
int task_syscall_snapshot(struct task_struct *task, struct syscall_snapshot *snap);
// The capture itself: 0, or -EAGAIN when the stack holds no frame.  A task
// whose stack is gone is reported as outside a call.
int syscall_snapshot_collect(struct task_struct *task, struct syscall_snapshot *snap);
