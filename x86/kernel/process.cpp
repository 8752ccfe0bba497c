// Architecture process controls: CPUID and time-stamp-counter faulting,
// the exec-time resets, address-space layout randomisation hooks and the
// boot page directory.
#include "nolvo/kernel.h"
#include "nolvo/init.h"
#include "nolvo/mm.h"
#include "nolvo/random.h"
#include "nolvo/uaccess.h"
#include "nolvo/sched.h"
#include "nolvo/x86/bugs.h"
#include "nolvo/x86/cpufeature.h"
#include "nolvo/x86/msr.h"
#include "nolvo/x86/processor.h"
#include "nolvo/x86/ptrace.h"
#include "nolvo/x86/thread_state.h"

#define CR4_TSD 0x4UL
#define CR4_PGE 0x80UL
#define ADDR_NO_RANDOMIZE 0x0040000
#define PAGE_SIZE_BYTES 4096UL

extern "C" u32 early_page_dir[];

// Address-space randomisation: 0 off, 1 stack and mappings, 2 also the heap.
int randomize_va_space = 2;

// "norandmaps" turns the randomisation off.
static int __init randmaps_off_setup(char *str) {
  randomize_va_space = 0;
  return 1;
}
__setup("norandmaps", randmaps_off_setup);

// ---- hooks of other parts ------------------------------------------------------

// The task's personality word.
unsigned int x86_task_personality(const struct task_struct *task) { return task->personality; }
// The current break of an address space.
unsigned long x86_mm_brk(struct mm_struct *mm) { return mm->heap_end; }

// ---- CPUID faulting -------------------------------------------------------------

static void cpuid_enable_for_current(void) {
  if (!test_task_thread_flag(current_task, TIF_NOCPUID)) return;
  clear_task_thread_flag(current_task, TIF_NOCPUID);
  x86_cpuid_faulting_set(false);
}

static void cpuid_disable_for_current(void) {
  if (test_task_thread_flag(current_task, TIF_NOCPUID)) return;
  set_task_thread_flag(current_task, TIF_NOCPUID);
  x86_cpuid_faulting_set(true);
}

long x86_arch_prctl(struct task_struct *task, int option, unsigned long argument) {
  switch (option) {
  case ARCH_GET_CPUID:
    return test_task_thread_flag(current_task, TIF_NOCPUID) ? 0 : 1;
  case ARCH_SET_CPUID:
    if (!boot_cpu_has(X86_FEATURE_CPUID_FAULT)) return -ENODEV;
    if (argument)
      cpuid_enable_for_current();
    else
      cpuid_disable_for_current();
    return 0;
  default:
    return -EINVAL;
  }
}

// Slot 384: option, argument.
extern "C" long x86_arch_prctl_call(struct saved_regs *regs) {
  return x86_arch_prctl(current_task, (int)regs->bx, regs->cx);
}

// ---- time-stamp counter -----------------------------------------------------------

void x86_tsc_access_forbid(void) {
  if (test_task_thread_flag(current_task, TIF_NOTSC)) return;
  set_task_thread_flag(current_task, TIF_NOTSC);
  cr4_set_bits(CR4_TSD);
}

static void tsc_access_allow(void) {
  if (!test_task_thread_flag(current_task, TIF_NOTSC)) return;
  clear_task_thread_flag(current_task, TIF_NOTSC);
  cr4_clear_bits(CR4_TSD);
}

int x86_tsc_access_mode_get(unsigned long user_pointer) {
  u32 mode = test_task_thread_flag(current_task, TIF_NOTSC) ? PR_TSC_SIGSEGV : PR_TSC_ENABLE;
  return put_user(mode, (u32 *)user_pointer);
}

int x86_tsc_access_mode_set(unsigned int mode) {
  if (mode == PR_TSC_SIGSEGV)
    x86_tsc_access_forbid();
  else if (mode == PR_TSC_ENABLE)
    tsc_access_allow();
  else
    return -EINVAL;
  return 0;
}

// ---- exec -----------------------------------------------------------------------

void x86_new_exec_reset_cpu_controls(void) {
  struct task_struct *t = current_task;
  cpuid_enable_for_current();
  if (x86_task_ssbd_until_exec(t)) {
    t->task_attr_flags &= ~(TASK_ATTR_SPEC_SSB_DISABLE | TASK_ATTR_SPEC_SSB_NOEXEC);
    clear_task_thread_flag(t, TIF_SSBD);
    clear_task_thread_flag(t, TIF_SPEC_IB);
    x86_speculation_ctrl_write(t, false);
  }
}

// Re-applies the current task's speculation flags after a speculation-control call.
void x86_speculation_update_current(void) {
  x86_speculation_ctrl_write(current_task, test_task_thread_flag(current_task, TIF_SSBD));
}

// ---- layout randomisation ------------------------------------------------------------

static bool layout_randomised(void) {
  return randomize_va_space && !(x86_task_personality(current_task) & ADDR_NO_RANDOMIZE);
}

unsigned long x86_stack_top_random_align(unsigned long sp) {
  if (layout_randomised()) {
    sp -= get_random_u32() % 8192;
  }
  return sp & ~0xfUL;
}

unsigned long x86_heap_start_random(struct mm_struct *mm) {
  unsigned long brk = x86_mm_brk(mm);
  u32 r = get_random_u32();
  // A page-aligned address in [brk, brk + 32 MiB).
  unsigned long start = ALIGN_UP(brk, PAGE_SIZE_BYTES);
  unsigned long offset = ((unsigned long)r % 0x2000000UL) & ~(PAGE_SIZE_BYTES - 1);
  unsigned long addr;
  if (__builtin_add_overflow(start, offset, &addr) || addr >= USER_SPACE_LIMIT) return start;
  return addr;
}

// ---- the boot page directory -----------------------------------------------------------

void x86_load_boot_page_directory(void) {
  unsigned long pa = (unsigned long)early_page_dir - 0xc0000000UL;
  __asm__ __volatile__("mov %0, %%cr3" ::"r"(pa) : "memory");
  // Global entries survive a CR3 load: toggling PGE flushes them too.
  unsigned long cr4 = cr4_read_shadow();
  if (cr4 & CR4_PGE) {
    __asm__ __volatile__("mov %0, %%cr4" ::"r"(cr4 & ~CR4_PGE) : "memory");
    __asm__ __volatile__("mov %0, %%cr4" ::"r"(cr4) : "memory");
  }
}
