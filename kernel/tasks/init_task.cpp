// The boot task and the running-task pointer, smallest form: the boot task (pid 0) is the only task.
#include <nolvo/sched.h>
#include <nolvo/x86/segment.h>

extern "C" unsigned long init_stack[THREAD_SIZE / sizeof(unsigned long)];

struct task_struct init_task = {
    .thread_flags = 0,
    .stack = init_stack,
    .pid = 0,
    .comm = "swapper",
    .mm = nullptr,
    .pagefault_disabled = 0,
    .pending_signals = 0,
    .uid = 0,
    .thread = {.entry_stack_top = (unsigned long)&init_stack[THREAD_SIZE / sizeof(unsigned long) - 2]},
};

struct task_struct *current_task = &init_task;

// The need-resched bit is inverted: set means no reschedule is pending.
u32 __preempt_count = PREEMPT_NEED_RESCHED;
