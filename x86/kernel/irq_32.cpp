// Interrupt stacks: flow handlers run on a separate hard-interrupt stack,
// softirqs on their own stack; the stack classification the unwinder uses.
#include "nolvo/kernel.h"
#include "nolvo/irqdesc.h"
#include "nolvo/sched.h"
#include "nolvo/x86/hw_irq.h"
#include "nolvo/x86/segment.h"
#include "nolvo/x86/tlbflush.h"
#include "nolvo/x86/tss.h"

// The double-fault stack ends where the double-fault task-state segment starts.
#define DOUBLEFAULT_STACK_SIZE 0xf98ul

// Both stacks are 8192-byte aligned so that "stack pointer rounded down"
// finds their base.  They are static: the page allocator is not available
// when interrupts are set up, and one CPU needs one pair.
struct irq_stack {
  unsigned long words[IRQ_STACK_SIZE / sizeof(unsigned long)];
} __aligned(IRQ_STACK_SIZE);

static struct irq_stack hardirq_stack_storage;
static struct irq_stack softirq_stack_storage;

unsigned long *hardirq_stack_ptr;
unsigned long *softirq_stack_ptr;

int x86_irq_stack_init(void) {
  if (hardirq_stack_ptr) return 0;
  hardirq_stack_ptr = hardirq_stack_storage.words;
  softirq_stack_ptr = softirq_stack_storage.words;
  return 0;
}

static inline unsigned long current_stack_pointer(void) {
  unsigned long sp;
  __asm__ __volatile__("movl %%esp, %0" : "=r"(sp));
  return sp;
}

static inline unsigned long *stack_top(unsigned long *base) {
  return base + IRQ_STACK_SIZE / sizeof(unsigned long);
}

// x86_run_on_stack(fn, arg, stack_top): calls fn(arg) with the stack
// pointer at stack_top and returns on the original stack.  The frame
// pointer chain runs from the new stack back to the caller's frame.
__asm__(".text\n"
        ".globl x86_run_on_stack\n"
        ".type x86_run_on_stack, @function\n"
        "x86_run_on_stack:\n"
        "\tpushl %ebp\n"
        "\tmovl %esp, %ebp\n"
        "\tmovl 8(%ebp), %ecx\n"
        "\tmovl 12(%ebp), %edx\n"
        "\tmovl 16(%ebp), %esp\n"
        "\tpushl %edx\n"
        "\tcall *%ecx\n"
        "\tmovl %ebp, %esp\n"
        "\tpopl %ebp\n"
        "\tret\n"
        ".size x86_run_on_stack, . - x86_run_on_stack\n");

static void call_flow_handler(void *arg) {
  struct irq_desc *desc = (struct irq_desc *)arg;
  desc->handle_irq(desc);
}

void x86_handle_irq(struct irq_desc *desc, struct saved_regs *regs) {
  unsigned long sp = current_stack_pointer();
  if (user_mode(regs) || !hardirq_stack_ptr ||
      (sp & ~(unsigned long)(IRQ_STACK_SIZE - 1)) == (unsigned long)hardirq_stack_ptr) {
    desc->handle_irq(desc);
    return;
  }
  hardirq_stack_ptr[0] = sp;
  x86_run_on_stack(call_flow_handler, desc, stack_top(hardirq_stack_ptr));
}

static void run_softirq_loop(void *) { softirq_action_loop(); }

void x86_run_softirqs_on_irq_stack(void) {
  if (!softirq_stack_ptr) {
    softirq_action_loop();
    return;
  }
  softirq_stack_ptr[0] = current_stack_pointer();
  x86_run_on_stack(run_softirq_loop, nullptr, stack_top(softirq_stack_ptr));
}

// ---------------------------------------------------------------------------
// Stack classification.

const char *x86_stack_type_name(enum stack_type type) {
  switch (type) {
  case STACK_TYPE_IRQ: return "IRQ";
  case STACK_TYPE_SOFTIRQ: return "SOFTIRQ";
  case STACK_TYPE_ENTRY: return "ENTRY_TRAMPOLINE";
  case STACK_TYPE_EXCEPTION: return "#DF";
  default: return nullptr;
  }
}

static bool in_range(unsigned long *stack, unsigned long *begin, unsigned long *end, bool end_inclusive) {
  return stack >= begin && (end_inclusive ? stack <= end : stack < end);
}

static int stack_info_fill(struct stack_info *info, enum stack_type type, unsigned long *begin,
                           unsigned long *end, unsigned long *next) {
  info->type = type;
  info->begin = begin;
  info->end = end;
  info->next_sp = next;
  return 0;
}

static int stack_info_find(unsigned long *stack, struct task_struct *task, struct stack_info *info) {
  if (!stack) return -EINVAL;
  if (!task) task = current_task;
  unsigned long *base = task->stack;
  if (base && in_range(stack, base, base + THREAD_SIZE / sizeof(long), false))
    return stack_info_fill(info, STACK_TYPE_TASK, base, base + THREAD_SIZE / sizeof(long), nullptr);
  if (task != current_task) return -EINVAL;
  unsigned long entry_top = cpu_tss_rw.x86_tss.sp0;
  if (entry_top) {
    unsigned long *end = (unsigned long *)entry_top;
    unsigned long *begin = (unsigned long *)(entry_top - ENTRY_STACK_SIZE);
    if (in_range(stack, begin, end, false)) return stack_info_fill(info, STACK_TYPE_ENTRY, begin, end, nullptr);
  }
  if (hardirq_stack_ptr && in_range(stack, hardirq_stack_ptr, stack_top(hardirq_stack_ptr), true))
    return stack_info_fill(info, STACK_TYPE_IRQ, hardirq_stack_ptr, stack_top(hardirq_stack_ptr),
                           (unsigned long *)hardirq_stack_ptr[0]);
  if (softirq_stack_ptr && in_range(stack, softirq_stack_ptr, stack_top(softirq_stack_ptr), true))
    return stack_info_fill(info, STACK_TYPE_SOFTIRQ, softirq_stack_ptr, stack_top(softirq_stack_ptr),
                           (unsigned long *)softirq_stack_ptr[0]);
  // The double-fault task's stack, as the CPU entry area shows it, up to
  // the task-state segment at its top; it came from the stack the main
  // segment saved.
  struct cpu_entry_area_view cea;
  get_cpu_entry_area(0, &cea);
  unsigned long *df_begin = (unsigned long *)cea.doublefault_stack;
  unsigned long *df_end = (unsigned long *)(cea.doublefault_stack + DOUBLEFAULT_STACK_SIZE);
  if (in_range(stack, df_begin, df_end, false))
    return stack_info_fill(info, STACK_TYPE_EXCEPTION, df_begin, df_end, (unsigned long *)cpu_tss_rw.x86_tss.sp);
  return -EINVAL;
}

int x86_get_stack_info(unsigned long *stack, struct task_struct *task, struct stack_info *info,
                       unsigned long *visit_mask) {
  static bool recursion_warned;
  int ret = stack_info_find(stack, task, info);
  if (ret) goto unknown;
  if (visit_mask) {
    unsigned long bit = 1ul << info->type;
    if (*visit_mask & bit) {
      if (!recursion_warned) {
        recursion_warned = true;
        printk(KERN_WARNING "WARNING: stack recursion on stack type %d\n", info->type);
      }
      goto unknown;
    }
    *visit_mask |= bit;
  }
  return 0;
unknown:
  info->type = STACK_TYPE_UNKNOWN;
  return -EINVAL;
}
