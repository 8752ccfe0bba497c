// Oops reports of fatal kernel-mode exceptions (x86_die), the opcode bytes
// around a faulting instruction and the call trace that walks the kernel
// stacks with the frame-pointer unwinder.
#include "nolvo/kernel.h"
#include "nolvo/init.h"
#include "nolvo/dump_stack.h"
#include "nolvo/kexec.h"
#include "nolvo/ktest.h"
#include "nolvo/mm.h"
#include "nolvo/notifier.h"
#include "nolvo/oops.h"
#include "nolvo/panic.h"
#include "nolvo/sched.h"
#include "nolvo/signal.h"
#include "nolvo/spinlock.h"
#include "nolvo/x86/processor.h"
#include "nolvo/x86/thread_state.h"
#include "nolvo/x86/traps.h"
#include "nolvo/x86/uaccess.h"
#include "nolvo/x86/unwind.h"

// Oops reports since boot, shown as "[#%d]".
static int die_counter;
static int die_nest_count;
// The frame of the first oops, printed again at the end of every oops.
static struct saved_regs exec_summary_regs;

// ---- instruction pointer and opcodes ------------------------------------------

#define OPCODE_BUFSIZE 64
#define OPCODE_PROLOGUE 42

void x86_show_opcodes(struct saved_regs *regs, const char *log_level) {
  u8 opcodes[OPCODE_BUFSIZE];
  unsigned long start = regs->ip - OPCODE_PROLOGUE;
  bool ok;
  if (!frame_from_user(regs)) {
    ok = copy_from_kernel_nofault(opcodes, (const void *)start, sizeof(opcodes)) == 0;
  } else {
    // Only the current task's own code can be read, and only below the
    // user limit (the start may have wrapped around).
    if (!current_task->stack || regs != task_pt_regs(current_task)) return;
    ok = start < __PAGE_OFFSET && sizeof(opcodes) <= __PAGE_OFFSET - start &&
         copy_from_user_nmi(opcodes, (const void __user *)start, sizeof(opcodes)) == 0;
  }
  if (ok)
    printk("%sCode: %42ph <%02x> %21ph\n", log_level, opcodes, opcodes[OPCODE_PROLOGUE],
           opcodes + OPCODE_PROLOGUE + 1);
  else
    printk("%sCode: Unable to access opcode bytes at RIP 0x%lx.\n", log_level, start);
}

void x86_show_ip(struct saved_regs *regs, const char *log_level) {
  printk("%sEIP: %pS\n", log_level, (void *)regs->ip);
  x86_show_opcodes(regs, log_level);
}

// ---- call traces ------------------------------------------------------------------

static bool frame_on_stack(const struct stack_info *info, const struct saved_regs *regs) {
  unsigned long a = (unsigned long)regs;
  return a >= (unsigned long)info->begin && a + sizeof(*regs) <= (unsigned long)info->end;
}

static struct saved_regs *walk_entry_frame(const struct frame_walk_state *state) {
  return unwind_done(state) ? nullptr : state->regs;
}

noinline void x86_show_trace(struct task_struct *task, struct saved_regs *frame,
                             unsigned long *stack, const char *log_level) {
  if (!task) task = current_task;
  printk("%sCall Trace:\n", log_level);

  if (!stack) {
    if (frame)
      stack = (unsigned long *)frame->sp;
    else if (task == current_task)
      stack = (unsigned long *)__builtin_frame_address(0);
    else
      stack = (unsigned long *)task->thread.switch_stack_pointer;
  }
  struct frame_walk_state state;
  __unwind_start(&state, task, frame, stack);
  struct saved_regs *regs = walk_entry_frame(&state);

  struct stack_info info = {};
  unsigned long visit_mask = 0;
  // Task, interrupt and entry stacks, each naming the next one.
  for (; stack; stack = (unsigned long *)ALIGN_UP((unsigned long)info.next_sp, sizeof(long))) {
    if (x86_get_stack_info(stack, task, &info, &visit_mask)) {
      // Perhaps the stack overflowed into the page below a valid one.
      stack = (unsigned long *)ALIGN_UP((unsigned long)stack, 4096);
      if (x86_get_stack_info(stack, task, &info, &visit_mask)) break;
    }
    // A frame the unwinder stands on may lie a little below where the
    // previous stack says this one continues (a stack switch that pushed
    // its own frame first): scan from there, so it is not missed.
    unsigned long *slot = x86_unwind_return_address_slot(&state);
    if (slot && slot >= info.begin && slot < stack) stack = slot;
    const char *name = x86_stack_type_name(info.type);
    if (name) printk("%s <%s>\n", log_level, name);
    if (regs && frame_on_stack(&info, regs)) x86_show_regs_dump(regs, 0, log_level);

    // Every text address on the stack is printed; those the unwinder
    // confirms as return addresses plainly, the others as "? " hints.
    for (; stack < info.end; stack++) {
      unsigned long addr = READ_ONCE(*stack);
      if (!kernel_text_or_init_address(addr)) continue;
      if (!(regs && stack == &regs->ip)) {
        bool reliable = stack == x86_unwind_return_address_slot(&state);
        printk("%s %s%pB\n", log_level, reliable ? "" : "? ", (void *)addr);
        if (!reliable) continue;
      }
      unwind_next_frame(&state);
      regs = walk_entry_frame(&state);
      if (regs && frame_on_stack(&info, regs)) x86_show_regs_dump(regs, 0, log_level);
    }
    if (name) printk("%s </%s>\n", log_level, name);
  }
}

noinline void x86_show_stack(struct task_struct *task, unsigned long *stack, const char *log_level) {
  if (!task) task = current_task;
  if (!stack && task == current_task) stack = (unsigned long *)__builtin_frame_address(0);
  x86_show_trace(task, nullptr, stack, log_level);
}

void x86_show_trace_for(struct saved_regs *regs) {
  x86_show_trace(current_task, regs, nullptr, KERN_DEFAULT);
}

// ---- the oops report ---------------------------------------------------------------

unsigned long x86_oops_begin(void) {
  oops_start();
  unsigned long flags = arch_local_irq_save();
  die_nest_count++;
  if (console_loglevel) console_loglevel = 15;
  oops_console_mode(true);
  return flags;
}

void __noreturn rewind_stack_and_exit(int signal) {
  unsigned long top = cpu_current_top_of_stack - sizeof(struct saved_regs) - TOP_OF_KERNEL_STACK_PADDING;
  void (*exit_fn)(long) = do_exit;
  __asm__ __volatile__("movl %0, %%esp\n\t"
                       "xorl %%ebp, %%ebp\n\t"
                       "pushl %1\n\t"
                       "call *%2"
                       :
                       : "r"(top), "r"((long)signal), "r"(exit_fn)
                       : "memory");
  __builtin_unreachable();
}

void x86_oops_end(unsigned long flags, struct saved_regs *regs, int signal) {
  if (regs && crash_dump_should_run(current_task)) crash_kexec_enter(regs);
  oops_console_mode(false);
  add_taint(TAINT_DIE, LOCKDEP_NOW_UNRELIABLE);
  die_nest_count--;
  arch_local_irq_restore(flags);
  oops_finish();
  // Again the first oops, in case the report scrolled away.
  x86_show_regs_dump(&exec_summary_regs, 2, KERN_DEFAULT);

  if (!signal) return;
  ktest_abort("kernel oops");
  if (in_interrupt()) panic("Fatal exception in interrupt");
  if (panic_on_oops) panic("Fatal exception");
  rewind_stack_and_exit(signal);
}

int __x86_die(const char *message, struct saved_regs *regs, unsigned long error_code) {
  if (!die_counter) exec_summary_regs = *regs;
  printk(KERN_DEFAULT "%s: %04lx [#%d]%s%s%s%s%s\n", message, error_code & 0xffff, ++die_counter,
         "", "", "", "", "");
  show_regs_task_banner("");
  x86_show_regs_dump(regs, frame_from_user(regs) ? 1 : 2, "");
  if (!frame_from_user(regs)) x86_show_trace_for(regs);
  modules_print_loaded();
  if (die_notifier_call_chain(DIE_OOPS, message, regs, (long)error_code,
                              (int)current_task->thread.trap_number, SIGSEGV) == NOTIFY_STOP)
    return 0;
  return SIGSEGV;
}

void x86_die(const char *message, struct saved_regs *regs, unsigned long error_code) {
  unsigned long flags = x86_oops_begin();
  int sig = __x86_die(message, regs, error_code);
  x86_oops_end(flags, regs, sig);
}

// The address argument is not printed.
void x86_die_addr(const char *message, struct saved_regs *regs, unsigned long error_code,
                  unsigned long fault_address) {
  x86_die(message, regs, error_code);
}

// ---- panic notice --------------------------------------------------------------------

// The image runs where it was linked: a panic says so.
static int kernel_offset_notify(struct notifier_block *, unsigned long, void *) {
  printk(KERN_EMERG "Kernel Offset: disabled\n");
  return NOTIFY_DONE;
}

struct notifier_block x86_kernel_offset_nb = {.notifier_call = kernel_offset_notify, .next = nullptr,
                                              .priority = 0};

static int __init kernel_offset_notifier_init(void) {
  atomic_notifier_chain_register(&panic_notifier_list, &x86_kernel_offset_nb);
  return 0;
}
arch_initcall(kernel_offset_notifier_init);
