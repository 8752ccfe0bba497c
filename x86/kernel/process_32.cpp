// The 32-bit task switch work, new tasks' first frames, and the thread
// hooks of process creation, exec and exit.
#include "nolvo/kernel.h"
#include "nolvo/export.h"
#include "nolvo/mm.h"
#include "nolvo/sched/task.h"
#include "nolvo/x86/desc.h"
#include "nolvo/x86/msr.h"
#include "nolvo/x86/processor.h"
#include "nolvo/hw_breakpoint.h"
#include "nolvo/x86/ptrace.h"
#include "nolvo/x86/segment.h"
#include "nolvo/x86/switch_to.h"
#include "nolvo/x86/syscall.h"
#include "nolvo/x86/traps.h"
#include "nolvo/x86/tss.h"

#define MSR_IA32_SYSENTER_CS 0x174
#define MSR_IA32_DEBUGCTLMSR 0x1d9
#define DEBUGCTLMSR_BTF_BIT 1
#define MSR_MISC_FEATURES_ENABLES 0x140
#define X86_EFLAGS_FIXED 0x2UL

extern "C" unsigned long init_stack[];

unsigned long cpu_current_top_of_stack = (unsigned long)&init_stack[THREAD_SIZE / sizeof(unsigned long)];

// Thread flags whose change at a switch needs the extra work below.
constexpr unsigned long bit(int n) { return 1UL << n; }
constexpr unsigned long switch_work_next = bit(TIF_SSBD) | bit(TIF_SPEC_FORCE_UPDATE) | bit(TIF_NOCPUID) |
                                           bit(TIF_NOTSC) | bit(TIF_IO_BITMAP) | bit(TIF_BLOCKSTEP);
constexpr unsigned long switch_work_prev = switch_work_next | bit(TIF_SPEC_L1D_FLUSH) | bit(TIF_SLD);

// The CPUID-faulting bit of MSR 0x140, as last written.
static u64 misc_features_shadow;

// Until the FPU set-up sizes it, a record is as large as its type.
unsigned int x86_task_struct_size = sizeof(struct task_struct);

// The stack switch finds the outgoing and incoming tasks' saved stack
// pointers through this absolute symbol (TASK_SWITCH_SP_OFFSET).
[[gnu::used]] static void publish_switch_offsets(void) {
  __asm__(".globl task_switch_sp_offset\n\t.set task_switch_sp_offset, %c0" ::"i"(
      __builtin_offsetof(struct task_struct, thread.switch_stack_pointer)));
}

struct saved_regs *task_pt_regs(const struct task_struct *task) {
  unsigned long top = (unsigned long)task->kernel_stack + THREAD_SIZE - TOP_OF_KERNEL_STACK_PADDING;
  return (struct saved_regs *)top - 1;
}

// ---- the switch -------------------------------------------------------------

static void cr4_toggle(unsigned long bits) {
  unsigned long cr4 = cr4_read_shadow();
  cr4_update_irqsoff(~cr4 & bits, cr4 & bits);
}

void x86_cpuid_faulting_set(bool on) {
  u64 v = (misc_features_shadow & ~1ULL) | (on ? 1 : 0);
  if (v == misc_features_shadow) return;
  misc_features_shadow = v;
  msr_write_safe(MSR_MISC_FEATURES_ENABLES, &v);
}

static void switch_to_extra(struct task_struct *prev, struct task_struct *next) {
  unsigned long tp = prev->thread_flags, tn = next->thread_flags;

  // The incoming task's map is installed on its way to user mode.
  if (tp & bit(TIF_IO_BITMAP)) cpu_tss_rw.x86_tss.io_bitmap_base = IO_BITMAP_OFFSET_INVALID;

  if ((tp | tn) & bit(TIF_BLOCKSTEP)) {
    u64 debugctl = 0;
    if (!msr_read_safe(MSR_IA32_DEBUGCTLMSR, &debugctl)) {
      debugctl &= ~(1ULL << DEBUGCTLMSR_BTF_BIT);
      if (tn & bit(TIF_BLOCKSTEP)) debugctl |= 1ULL << DEBUGCTLMSR_BTF_BIT;
      msr_write_safe(MSR_IA32_DEBUGCTLMSR, &debugctl);
    }
  }
  if ((tp ^ tn) & bit(TIF_NOTSC)) cr4_toggle(0x4UL)  /* CR4.TSD */;
  if ((tp ^ tn) & bit(TIF_NOCPUID)) x86_cpuid_faulting_set(tn & bit(TIF_NOCPUID));

  if ((tp | tn) & bit(TIF_SPEC_FORCE_UPDATE)) {
    if (tp & bit(TIF_SPEC_FORCE_UPDATE)) {
      clear_task_thread_flag(prev, TIF_SPEC_FORCE_UPDATE);
      x86_task_speculation_recompute(prev);
    }
    if (tn & bit(TIF_SPEC_FORCE_UPDATE)) {
      clear_task_thread_flag(next, TIF_SPEC_FORCE_UPDATE);
      x86_task_speculation_recompute(next);
    }
    x86_speculation_ctrl_write(next, test_task_thread_flag(next, TIF_SSBD));
  } else if ((tp ^ tn) & bit(TIF_SSBD)) {
    x86_speculation_ctrl_write(next, tn & bit(TIF_SSBD));
  }

  if ((tp ^ tn) & bit(TIF_SLD)) split_lock_switch(!(tn & bit(TIF_SLD)));
}

extern "C" struct task_struct *x86_switch_to(struct task_struct *prev, struct task_struct *next) {
  if (!test_task_thread_flag(prev, TIF_NEED_FPU_LOAD) && !(prev->flags & PF_KTHREAD)) x86_fpu_switch_out(prev);

  x86_load_tls(next);

  if ((next->thread_flags & switch_work_next) || (prev->thread_flags & switch_work_prev))
    switch_to_extra(prev, next);

  cpu_tss_rw.x86_tss.sp1 = next->thread.entry_stack_top;
  if (cpu_tss_rw.x86_tss.ss1 != next->thread.fast_entry_cs) {
    cpu_tss_rw.x86_tss.ss1 = (u16)next->thread.fast_entry_cs;
    u64 cs = next->thread.fast_entry_cs;
    msr_write_safe(MSR_IA32_SYSENTER_CS, &cs);
  }

  cpu_current_top_of_stack = (unsigned long)next->kernel_stack + THREAD_SIZE;
  current_task = next;
  set_task_thread_flag(next, TIF_NEED_FPU_LOAD);
  return prev;
}

extern "C" void x86_schedule_tail_call(struct task_struct *prev) { new_task_first_schedule_finish(prev); }

// A kernel thread's function returned.  After a program was executed the
// frame is a user frame and the task goes to user mode with 0 from the
// exec; otherwise there is nowhere to return to, and the task ends.
extern "C" void x86_kernel_thread_return(struct saved_regs *regs, long result) {
  if (user_mode(regs)) {
    regs->ax = 0;
    return;
  }
  do_exit(result);
}

extern "C" void x86_fork_return_work(struct saved_regs *regs) { syscall_return_to_user(regs); }

// ---- thread hooks -------------------------------------------------------------

void start_thread(struct saved_regs *regs, unsigned long ip, unsigned long sp) {
  regs->fs = 0;
  regs->gs = 0;
  regs->ds = __USER_DS;
  regs->es = __USER_DS;
  regs->ss = __USER_DS;
  regs->cs = __USER_CS;
  regs->ip = ip;
  regs->sp = sp;
  regs->flags = X86_EFLAGS_IF_MASK;
}
EXPORT_SYMBOL(start_thread);

int x86_copy_task_struct(struct task_struct *dst, const struct task_struct *src) {
  memcpy(dst, src, x86_task_struct_size);
  return x86_fpu_fork_copy(dst, src);
}

int x86_thread_setup_child(unsigned long clone_flags, unsigned long sp, unsigned long arg,
                           struct task_struct *child, unsigned long tls) {
  struct saved_regs *childregs = task_pt_regs(child);
  struct fork_frame *fork_frame = container_of(childregs, struct fork_frame, regs);
  struct inactive_task_frame *frame = &fork_frame->frame;

  frame->bp = (unsigned long)childregs & 0x7fffffffUL;  // an entry frame for the unwinder
  frame->ret_addr = (unsigned long)x86_ret_from_fork;
  frame->flags = X86_EFLAGS_FIXED;
  frame->si = 0;
  frame->di = 0;
  child->thread.switch_stack_pointer = (unsigned long)fork_frame;
  child->thread.entry_stack_top = (unsigned long)(childregs + 1);

  child->thread.cli_sti_warned = 0;
  child->thread.io_permissions = nullptr;
  for (auto &bp : child->thread.tracer_breakpoints) bp = nullptr;

  if (child->flags & PF_KTHREAD) {
    memset(childregs, 0, sizeof(*childregs));
    frame->bx = sp;   // the function
    frame->di = arg;  // its argument
    return 0;
  }

  frame->bx = 0;
  *childregs = *task_pt_regs(current_task);
  childregs->ax = 0;  // the child sees 0
  if (sp) childregs->sp = sp;

  if (clone_flags & CLONE_SET_TLS) {
    int err = x86_set_thread_area(child, -1, (struct user_desc *)tls, false);
    if (err) return err;
  }
  if (test_task_thread_flag(current_task, TIF_IO_BITMAP)) x86_io_bitmap_share(child);
  return 0;
}

void x86_thread_release_state(struct task_struct *task) {
  if (test_task_thread_flag(task, TIF_IO_BITMAP)) x86_io_bitmap_drop(task);
  x86_fpu_release(task);
}

void x86_reaped_task_check(struct task_struct *task) { BUG_ON(task->mm); }

void x86_flush_thread_on_exec(void) {
  struct task_struct *tsk = current_task;
  x86_thread_breakpoints_drop(tsk);
  for (auto &d : tsk->thread.tls_descriptors) d = 0;
  x86_load_tls(tsk);
  x86_fpu_flush_on_exec(tsk);
}

// ---- wait channel -------------------------------------------------------------

unsigned long x86_task_wait_channel(struct task_struct *task) {
  if (task == current_task || task->state == TASK_RUNNING) return 0;
  // Pin the stack; it may already be gone.
  if (!refcount_inc_not_zero(&task->stack_refs)) return 0;
  unsigned long result = 0;
  unsigned long bottom = (unsigned long)task->kernel_stack;
  unsigned long top = bottom + THREAD_SIZE - 16;
  unsigned long sp = READ_ONCE(task->thread.switch_stack_pointer);
  if (sp >= bottom && sp <= top) {
    // The saved EBP word of the inactive frame starts the frame-pointer chain.
    unsigned long bp = ((struct inactive_task_frame *)sp)->bp;
    for (int count = 0; count < 17 && READ_ONCE(task->state) != TASK_RUNNING; count++) {
      if (bp < bottom || bp > top) break;
      unsigned long ip = ((unsigned long *)bp)[1];
      if (!address_in_scheduler_text(ip)) {
        result = ip;
        break;
      }
      bp = ((unsigned long *)bp)[0];
    }
  }
  task_stack_ref_drop(task);
  return result;
}
