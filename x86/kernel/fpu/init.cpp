// FPU boot set-up: probing, this CPU's registers, the initial image, the
// MXCSR mask and the legacy sizes; the XSAVE enumeration follows in
// xstate.cpp.
#include "nolvo/kernel.h"
#include "nolvo/x86/cpufeature.h"
#include "internal.h"

namespace {

// A processor without CPUID may still have an x87 unit: after FNINIT it
// reports a clear status word and the default control word.
void __init fpu_probe_without_cpuid(void) {
  native_write_cr0(read_cr0() & ~(unsigned long)(X86_CR0_TS | X86_CR0_EM));
  u16 fsw = 0xffff, fcw = 0xffff;
  __asm__ __volatile__("fninit\n\tfnstsw %0\n\tfnstcw %1" : "+m"(fsw), "+m"(fcw));
  pr_info("x86/fpu: Probing for FPU: FSW=0x%04hx FCW=0x%04hx\n", fsw, fcw);
  if (fsw == 0 && (fcw & 0x103f) == 0x003f) setup_force_cpu_cap(X86_FEATURE_FPU);
  else cpu_setup_clear_feature(X86_FEATURE_FPU);
}

void __init fpu_init_mxcsr_mask(void) {
  u32 mask = 0;
  if (boot_cpu_has(X86_FEATURE_FXSR)) {
    static union fpu_image scratch __initdata;
    memset(&scratch, 0, sizeof(scratch));
    fpu_fxsave(&scratch.fxsave);
    mask = scratch.fxsave.mxcsr_mask;
    if (!mask) mask = 0x0000ffbf;
  }
  mxcsr_valid_mask &= mask;
}

} // namespace

void fpu_init_cpu(void) {
  // The bits follow the features: the per-CPU set-up may run again after
  // a set-up word ("nofxsr") removed one.
  unsigned long set = 0, clear = 0;
  (boot_cpu_has(X86_FEATURE_FXSR) ? set : clear) |= X86_CR4_OSFXSR;
  (boot_cpu_has(X86_FEATURE_SSE) ? set : clear) |= X86_CR4_OSXMMEXCPT;
  unsigned long flags;
  local_irq_save(flags);
  cr4_update_irqsoff(set, clear);
  local_irq_restore(flags);
  native_write_cr0(read_cr0() & ~(unsigned long)(X86_CR0_TS | X86_CR0_EM));
  fpu_fninit();
  xstate_enable_on_cpu();
}

void fpu_print_legacy_format(void) {
  pr_info("x86/fpu: x87 FPU will use %s\n", boot_cpu_has(X86_FEATURE_FXSR) ? "FXSAVE" : "FSAVE");
}

void __init fpu_boot_setup(void) {
  if (!boot_cpu_has(X86_FEATURE_CPUID) && !(cpu_caps_forced_clear[0] & (1u << X86_FEATURE_FPU)))
    fpu_probe_without_cpuid();
  if (!boot_cpu_has(X86_FEATURE_FPU)) {
    pr_emerg("x86/fpu: Giving up, no FPU found and no math emulation present\n");
    for (;;) native_halt();
  }

  fpu_init_cpu();
  fpstate_init(&fpu_init_image.image);
  fpu_init_mxcsr_mask();

  fpu_kernel_xstate_size = boot_cpu_has(X86_FEATURE_FXSR) ? FXSAVE_SIZE : sizeof(struct fsave_image);
  fpu_user_state_size = fpu_kernel_xstate_size;

  fpu_init_xstate();

  if (xfeatures_enabled) {
    fpu_format = FPU_FORMAT_XSAVE;
    if (boot_cpu_has(X86_FEATURE_XSAVES)) fpu_save_insn = FPU_SAVE_XSAVES;
    else if (boot_cpu_has(X86_FEATURE_XSAVEOPT)) fpu_save_insn = FPU_SAVE_XSAVEOPT;
    else fpu_save_insn = FPU_SAVE_XSAVE;
  } else if (boot_cpu_has(X86_FEATURE_FXSR)) {
    fpu_format = FPU_FORMAT_FXSAVE;
    fpu_save_insn = FPU_SAVE_FXSAVE;
  } else {
    fpu_format = FPU_FORMAT_FSAVE;
    fpu_save_insn = FPU_SAVE_FNSAVE;
  }
  // A task record ends with its image.
  x86_task_struct_size =
      (unsigned int)__builtin_offsetof(struct task_struct, thread.fpu_area.image) + fpu_kernel_xstate_size;
}

void fpu_check_fdiv(void) {
  // x - (x / y) * y with x = 4195835.0 and y = 3145727.0 (IEEE doubles).
  static const u64 x = 0x4150017ec0000000ULL;
  static const u64 y = 0x4147ffff80000000ULL;
  s32 result = 0;
  kernel_fpu_begin_mask(KFPU_387 | KFPU_MXCSR);
  __asm__ __volatile__(
      "fninit\n\t"
      "fldl %1\n\t"
      "fdivl %2\n\t"
      "fmull %2\n\t"
      "fsubrl %1\n\t"
      "fistpl %0\n\t"
      "fwait\n\t"
      "fninit"
      : "=m"(result)
      : "m"(x), "m"(y));
  kernel_fpu_end();
  if (result) {
    set_cpu_bug(&boot_cpu_data, X86_BUG_FDIV);
    pr_warn("Hmm, FPU with FDIV bug\n");
  }
}
