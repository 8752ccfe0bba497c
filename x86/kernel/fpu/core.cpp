// Moving the FPU registers between the processor and a task's image: the
// lazy save and reload, kernel FPU sections, fork, exit and reset, and the
// signal code of math exceptions.
#include "nolvo/kernel.h"
#include "nolvo/export.h"
#include "nolvo/jiffies.h"
#include "nolvo/signal.h"
#include "nolvo/x86/cpufeature.h"
#include "nolvo/x86/hw_irq.h"
#include "nolvo/x86/traps.h"
#include "internal.h"

// Keeps a task's FPU state in the registers as long as possible and puts off reloading until it is
// needed. A state is live when fpregs_owner points to it and its loaded_cpu is 0;
// TIF_NEED_FPU_LOAD tells that the image is the task's valid copy. switch_fpu_prepare saves the
// outgoing task, switch_fpu_finish flags the incoming one, and switch_fpu_return loads the image
// only if the state is no longer live. Kernel sections, fork, exit and resets keep the same
// records, so code that changes registers or image must update them too.
enum fpu_format fpu_format;
enum fpu_save_insn fpu_save_insn;
u32 fpu_kernel_xstate_size;
EXPORT_SYMBOL(fpu_kernel_xstate_size);
u32 fpu_user_state_size;
// Narrowed at boot to the bits this processor accepts. MXCSR values from a frame or a tracer are
// ANDed with it, because loading a reserved bit faults.
u32 mxcsr_valid_mask = 0xffffffff;
__aligned(64) union fpu_image_area fpu_init_image;
struct fpu_state *fpregs_owner;
bool kernel_fpu_active;

namespace {

inline bool reload_pending(struct task_struct *t) { return test_task_thread_flag(t, TIF_NEED_FPU_LOAD); }
inline void set_reload_pending(struct task_struct *t) { set_task_thread_flag(t, TIF_NEED_FPU_LOAD); }
inline void clear_reload_pending(struct task_struct *t) { clear_task_thread_flag(t, TIF_NEED_FPU_LOAD); }

// The registers hold exactly this state.
inline bool fpregs_live(struct fpu_state *fpu) { return fpregs_owner == fpu && fpu->loaded_cpu == 0; }

} // namespace

void fpu_fxsave_leak_workaround(void) {
  // FNCLEX goes first, as a pending x87 exception would fault at EMMS. EMMS empties the stack so
  // that FILD has a free register, and that load replaces the old pointers. The x87 contents are
  // lost, so a full load must follow.
  if (!boot_cpu_has_bug(X86_BUG_FXSAVE_LEAK)) return;
  u32 zero = 0;
  __asm__ __volatile__("fnclex\n\temms\n\tfildl %0" ::"m"(zero));
}

// ---- images ------------------------------------------------------------------------

void fpstate_init(union fpu_image *image) {
  memset(image, 0, fpu_kernel_xstate_size);
  // XRSTORS faults on a header without the compacted-format bit, even when no component holds
  // data.
  if (boot_cpu_has(X86_FEATURE_XSAVES))
    image->xsave.header.xcomp_bv = xfeatures_enabled | XCOMP_BV_COMPACTED_FORMAT;
  if (boot_cpu_has(X86_FEATURE_FXSR)) {
    image->fxsave.cwd = FCW_DEFAULT;
    image->fxsave.mxcsr = MXCSR_DEFAULT;
  } else {
    image->fsave.cwd = 0xffff0000u | FCW_DEFAULT;
    image->fsave.swd = 0xffff0000u;
    image->fsave.twd = 0xffffffffu;
    image->fsave.fos = 0xffff0000u;
  }
}
EXPORT_SYMBOL(fpstate_init);

// Returns 1 if the registers still hold the state afterwards, 0 if the save wiped them. On 0 the
// caller must reload the image or stop treating the registers as live.
int copy_fpregs_to_fpstate(struct fpu_state *fpu) {
  union fpu_image *img = &fpu->image;
  switch (fpu_save_insn) {
  case FPU_SAVE_XSAVES:
  case FPU_SAVE_XSAVEOPT:
  case FPU_SAVE_XSAVE:
    if (fpu_save_insn == FPU_SAVE_XSAVES) fpu_xsaves(&img->xsave, xfeatures_enabled);
    else if (fpu_save_insn == FPU_SAVE_XSAVEOPT) fpu_xsaveopt(&img->xsave, xfeatures_enabled);
    else fpu_xsave(&img->xsave, xfeatures_enabled);
    if (img->xsave.header.xfeatures & XFEATURE_MASK_AVX512) fpu->avx512_last_used = jiffies;
    return 1;
  case FPU_SAVE_FXSAVE:
    fpu_fxsave(&img->fxsave);
    return 1;
  case FPU_SAVE_FNSAVE:
    break;
  }
  // FNSAVE reinitialises the x87 unit: the registers no longer hold the state.
  fpu_fnsave(&img->fsave);
  return 0;
}
EXPORT_SYMBOL(copy_fpregs_to_fpstate);

void fpregs_load_state(union fpu_image *image) {
  switch (fpu_format) {
  case FPU_FORMAT_XSAVE:
    if (boot_cpu_has(X86_FEATURE_XSAVES)) fpu_xrstors(&image->xsave, ~0ULL);
    else fpu_xrstor(&image->xsave, ~0ULL);
    return;
  case FPU_FORMAT_FXSAVE:
    fpu_fxrstor(&image->fxsave);
    return;
  case FPU_FORMAT_FSAVE:
    fpu_frstor(&image->fsave);
    return;
  }
}

// The mask selects components only in the XSAVE format; the older formats load the whole initial
// image.
void fpregs_load_init(u64 mask) {
  union fpu_image *image = &fpu_init_image.image;
  switch (fpu_format) {
  case FPU_FORMAT_XSAVE:
    if (boot_cpu_has(X86_FEATURE_XSAVES)) fpu_xrstors(&image->xsave, mask);
    else fpu_xrstor(&image->xsave, mask);
    return;
  case FPU_FORMAT_FXSAVE:
    fpu_fxrstor(&image->fxsave);
    return;
  case FPU_FORMAT_FSAVE:
    fpu_frstor(&image->fsave);
    return;
  }
}

// ---- the lazy protocol -----------------------------------------------------------

void fpregs_mark_activate(void) {
  struct task_struct *t = current_task;
  struct fpu_state *fpu = task_fpu(t);
  fpregs_owner = fpu;
  fpu->loaded_cpu = 0;
  clear_reload_pending(t);
}
EXPORT_SYMBOL(fpregs_mark_activate);

void switch_fpu_prepare(struct task_struct *prev) {
  // With a reload pending the image is already current, and a save would overwrite it with
  // registers that may belong to another state.
  if (fpu_task_is_kthread(prev) || reload_pending(prev)) return;
  struct fpu_state *fpu = task_fpu(prev);
  if (!fpregs_live(fpu)) return;
  fpu->loaded_cpu = copy_fpregs_to_fpstate(fpu) ? 0 : -1;
}

void switch_fpu_finish(struct task_struct *next) { set_reload_pending(next); }

void switch_fpu_return(void) {
  struct task_struct *t = current_task;
  if (WARN_ON_ONCE(fpu_task_is_kthread(t))) return;
  struct fpu_state *fpu = task_fpu(t);
  // Both records matter: fpregs_owner changes when others take the registers, loaded_cpu when the
  // image was written behind them. If neither happened, the load is skipped.
  if (!fpregs_live(fpu)) {
    fpu_fxsave_leak_workaround();
    fpregs_load_state(&fpu->image);
  }
  fpregs_mark_activate();
}
EXPORT_SYMBOL(switch_fpu_return);

bool irq_fpu_usable(void) {
  if (!in_interrupt()) return true;
  struct saved_regs *regs = get_irq_regs();
  // An interrupt from user mode (CPL 3) cannot have cut into a kernel FPU section.
  if (regs && (regs->cs & 3) == 3) return true;
  return !kernel_fpu_active;
}
EXPORT_SYMBOL(irq_fpu_usable);

void kernel_fpu_begin_mask(unsigned int mask) {
  (void)irq_fpu_usable();
  // Set before the save, so that an interrupt arriving during it already finds the registers in
  // use.
  kernel_fpu_active = true;
  struct task_struct *t = current_task;
  if (!fpu_task_is_kthread(t) && !reload_pending(t) && fpregs_live(task_fpu(t))) {
    set_reload_pending(t);
    copy_fpregs_to_fpstate(task_fpu(t));
  }
  // The section will overwrite the registers, so no state may count as live; the task gets its own
  // back through switch_fpu_return, not in kernel_fpu_end.
  fpregs_owner = nullptr;
  if ((mask & KFPU_MXCSR) && boot_cpu_has(X86_FEATURE_SSE)) fpu_ldmxcsr(MXCSR_DEFAULT);
  if (mask & KFPU_387) fpu_fninit();
}
EXPORT_SYMBOL(kernel_fpu_begin_mask);

void kernel_fpu_end(void) { kernel_fpu_active = false; }
EXPORT_SYMBOL(kernel_fpu_end);

void fpu_save_current(struct fpu_state *fpu) {
  fpregs_lock();
  // With a reload pending the image is already up to date and nothing is done. Otherwise it is
  // saved, and reloaded only if the save wiped the registers.
  if (!reload_pending(current_task) && !copy_fpregs_to_fpstate(fpu)) {
    fpu_fxsave_leak_workaround();
    fpregs_load_state(&fpu->image);
  }
  fpregs_unlock();
}

void fpu_sync_for_read(struct fpu_state *fpu) {
  if (fpu == task_fpu(current_task)) fpu_save_current(fpu);
}

// The registers are now older than the image, so the next switch_fpu_return must load it.
void fpu_invalidate_for_write(struct fpu_state *fpu) { fpu->loaded_cpu = -1; }

// ---- fork, exit, exec and resets -------------------------------------------------------

void fpu_copy_state_for_fork(struct fpu_state *dst, struct fpu_state *src) {
  // The copied record may say 0 here, but the child's state was never in the registers.
  dst->loaded_cpu = -1;
  memset(&dst->image, 0, fpu_kernel_xstate_size);
  fpregs_lock();
  if (reload_pending(current_task)) {
    memcpy(&dst->image, &src->image, fpu_kernel_xstate_size);
  } else if (!copy_fpregs_to_fpstate(dst)) {
    // FNSAVE wiped the registers: put the parent's state back.
    fpu_fxsave_leak_workaround();
    fpregs_load_state(&dst->image);
  }
  fpregs_unlock();
}

int fpu_copy_for_fork(struct task_struct *child, struct task_struct *parent) {
  fpu_copy_state_for_fork(task_fpu(child), task_fpu(parent));
  set_reload_pending(child);
  return 0;
}

void fpu_drop_current(struct fpu_state *fpu) {
  if (fpu != task_fpu(current_task)) return;
  fpu_fwait();
  // Clearing the owner is enough to end liveness, whatever loaded_cpu says.
  fpregs_owner = nullptr;
}

void fpu_reset_user_state(struct fpu_state *fpu) {
  fpregs_lock();
  // Supervisor components must survive the reset. If the registers are not this task's, they are
  // fetched from the image before the user part is initialised.
  if ((xfeatures_enabled & XFEATURE_MASK_SUPERVISOR_SUPPORTED) && !fpregs_live(fpu)) {
    if (boot_cpu_has(X86_FEATURE_XSAVES))
      fpu_xrstors(&fpu->image.xsave, XFEATURE_MASK_SUPERVISOR_SUPPORTED);
    else
      fpu_xrstor(&fpu->image.xsave, XFEATURE_MASK_SUPERVISOR_SUPPORTED);
  }
  fpregs_load_init(xfeatures_enabled & XFEATURE_MASK_USER_SUPPORTED);
  fpregs_mark_activate();
  fpregs_unlock();
}

void fpu_reset_all_state(struct fpu_state *fpu) {
  fpregs_lock();
  fpregs_load_init(xfeatures_enabled);
  // This marks the current task's state live, so the reset is only right for the current task.
  fpregs_mark_activate();
  fpregs_unlock();
}

// ---- hooks of the task code ------------------------------------------------------------

void x86_fpu_switch_out(struct task_struct *prev) { switch_fpu_prepare(prev); }

// The new record is a byte copy of the creator's: its state is made again
// from the creator's live registers or saved image.
int x86_fpu_fork_copy(struct task_struct *dst, const struct task_struct *src) {
  return fpu_copy_for_fork(dst, (struct task_struct *)src);
}

void x86_fpu_release(struct task_struct *task) { fpu_drop_current(task_fpu(task)); }

void x86_fpu_flush_on_exec(struct task_struct *task) { fpu_reset_all_state(task_fpu(task)); }

// ---- math exceptions and status ----------------------------------------------------------

int fpu_math_error_code(struct fpu_state *fpu, int trapnr) {
  const union fpu_image *img = &fpu->image;
  unsigned long err;
  if (trapnr == X86_TRAP_MF) {
    u16 cwd, swd;
    if (fpu_format == FPU_FORMAT_FSAVE) {
      cwd = (u16)img->fsave.cwd;
      swd = (u16)img->fsave.swd;
    } else {
      cwd = img->fxsave.cwd;
      swd = img->fxsave.swd;
    }
    // A status flag counts when its control mask bit is clear: swd 0x0004 with cwd 0x037b gives
    // 0x04, a divide error.
    err = swd & ~cwd;
  } else {
    if (!boot_cpu_has(X86_FEATURE_SSE)) return 0;
    u32 mxcsr = img->fxsave.mxcsr;
    // A flag counts when its mask bit, seven places higher, is clear.
    err = mxcsr & ~(mxcsr >> 7);
  }
  if (err & 0x01) return FPE_FLTINV;
  if (err & 0x04) return FPE_FLTDIV;
  if (err & 0x08) return FPE_FLTOVF;
  // 0x12 joins denormal operand (0x02) and underflow (0x10).
  if (err & 0x12) return FPE_FLTUND;
  if (err & 0x20) return FPE_FLTRES;
  return 0;
}

int fpu_arch_status_show(struct cpuinfo_seq *m, struct task_struct *task) {
  if (!boot_cpu_has(X86_FEATURE_AVX512F)) return 0;
  unsigned long timestamp = READ_ONCE(task_fpu(task)->avx512_last_used);
  long long ms = -1;
  // Zero means no save has yet found AVX-512 state, and -1 is printed.
  if (timestamp) {
    long delta = (long)(jiffies - timestamp);
    if (delta < 0) delta = 0x7fffffff;
    // 64-bit so that the largest tick count still converts without wrapping.
    ms = (long long)delta * 1000 / HZ;
  }
  cpuinfo_seq_printf(m, "AVX512_elapsed_ms:\t%lld\n", ms);
  return 0;
}
