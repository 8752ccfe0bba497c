// The FPU register sets of process tracing and core dumps: the legacy FP
// set (the 108-byte x87 environment), the FXSAVE set and the XSAVE set in
// the standard format.  The tracer calls them with the task stopped; the
// register-set layer has bounded pos + count by the set's size.
#include "nolvo/kernel.h"
#include "nolvo/errno.h"
#include "nolvo/gfp.h"
#include "nolvo/mm_types.h"
#include "nolvo/string.h"
#include "nolvo/uaccess.h"
#include "nolvo/x86/cpufeature.h"
#include "nolvo/x86/fpu_signal.h"

namespace {

// Serves reads and writes of a stopped task's FPU image. Reads first call fpu_sync_for_read, so
// that the current task's registers reach the image; writes first call fpu_invalidate_for_write,
// so that the changed image is loaded before the task uses the FPU again. The legacy set is
// converted to and from the FXSAVE layout where the processor has FXSR, and the XSAVE set is
// converted when the kernel's image is compacted. After a write the header bits are set to match,
// since a restore ignores component data whose bit is clear.
inline bool has_fxsr(void) { return boot_cpu_has(X86_FEATURE_FXSR); }
inline bool has_xsave(void) { return fpu_format == FPU_FORMAT_XSAVE; }

// count bytes from the kernel or the user source to dst: 0 or -EFAULT.
// User bytes go through the stack or a bounce page, never straight into
// the task record.
int source_copy(void *dst, const void *kbuf, const void *ubuf, unsigned long count) {
  if (kbuf) {
    memcpy(dst, kbuf, count);
    return 0;
  }
  u8 *bounce = (u8 *)__get_free_page(GFP_KERNEL);
  if (!bounce) return -ENOMEM;
  int err = 0;
  // A count of 5000 goes as 4096 and then 904 bytes. If a later piece faults, the earlier ones are
  // already in dst.
  for (unsigned long done = 0; done < count && !err; done += PAGE_SIZE) {
    unsigned long n = min(count - done, (unsigned long)PAGE_SIZE);
    if (_copy_from_user(bounce, (const u8 *)ubuf + done, n))
      err = -EFAULT;
    else
      memcpy((u8 *)dst + done, bounce, n);
  }
  free_page((unsigned long)bounce);
  return err;
}

// Returns the space left over: 108 bytes into a space of 200 return 92, while a space of 64 is
// filled and returns 0.
long write_out(void *dst, unsigned long space, const void *src, unsigned long size) {
  unsigned long n = min(space, size);
  memcpy(dst, src, n);
  return (long)(space - n);
}

} // namespace

long fpu_regset_fp_get(struct task_struct *task, void *dst, unsigned long space) {
  struct fpu_state *fpu = task_fpu(task);
  fpu_sync_for_read(fpu);
  if (!has_fxsr()) return write_out(dst, space, &fpu->image.fsave, sizeof(struct fsave_image));
  xstate_fill_init_components(fpu);
  // The conversion writes a whole environment, so it goes straight to dst only when the size
  // matches exactly; other sizes pass through a local copy.
  if (space == FPU_LEGACY_ENV_SIZE) {
    fpu_fxsave_to_legacy((struct fpu_legacy_env *)dst, task);
    return 0;
  }
  struct fpu_legacy_env env;
  fpu_fxsave_to_legacy(&env, task);
  return write_out(dst, space, &env, sizeof(env));
}

int fpu_regset_fp_set(struct task_struct *task, unsigned long pos, unsigned long count, const void *kbuf,
                      const void *ubuf) {
  struct fpu_state *fpu = task_fpu(task);
  fpu_invalidate_for_write(fpu);
  xstate_fill_init_components(fpu);
  if (!has_fxsr()) {
    // Working on a copy keeps the image unchanged if the source faults.
    struct fsave_image tmp = fpu->image.fsave;
    int err = source_copy((u8 *)&tmp + pos, kbuf, ubuf, count);
    if (!err) fpu->image.fsave = tmp;
    return err ? -EFAULT : 0;
  }
  struct fpu_legacy_env env;
  // A partial write keeps the bytes it does not cover, so they are taken from the image first: pos
  // 0 and count 4 replace four bytes and keep the other 104. A full write needs no such start.
  if (pos > 0 || count < sizeof(env)) fpu_fxsave_to_legacy(&env, task);
  int err = source_copy((u8 *)&env + pos, kbuf, ubuf, count);
  if (!err) fpu_legacy_to_fxsave(&fpu->image.fxsave, &env);
  if (has_xsave()) fpu->image.xsave.header.xfeatures |= 1ULL << XFEATURE_FP;
  return err ? -EFAULT : 0;
}

long fpu_regset_xfp_get(struct task_struct *task, void *dst, unsigned long space) {
  if (!has_fxsr()) return -ENODEV;
  struct fpu_state *fpu = task_fpu(task);
  fpu_sync_for_read(fpu);
  xstate_fill_init_components(fpu);
  return write_out(dst, space, &fpu->image.fxsave, FXSAVE_SIZE);
}

int fpu_regset_xfp_set(struct task_struct *task, unsigned long pos, unsigned long count, const void *kbuf,
                       const void *ubuf) {
  if (!has_fxsr()) return -ENODEV;
  struct fpu_state *fpu = task_fpu(task);
  fpu_invalidate_for_write(fpu);
  xstate_fill_init_components(fpu);
  int err = source_copy((u8 *)&fpu->image.fxsave + pos, kbuf, ubuf, count);
  // A reserved MXCSR bit would make the later restore fault and load the initial state instead.
  fpu->image.fxsave.mxcsr &= mxcsr_valid_mask;
  if (has_xsave()) fpu->image.xsave.header.xfeatures |= XFEATURE_MASK_FPSSE;
  return err ? -EFAULT : 0;
}

long fpu_regset_xstate_get(struct task_struct *task, void *dst, unsigned long space) {
  if (!has_xsave()) return -ENODEV;
  struct fpu_state *fpu = task_fpu(task);
  fpu_sync_for_read(fpu);
  // With XSAVES the image is compacted and must be rearranged; otherwise it already has the
  // standard layout.
  if (boot_cpu_has(X86_FEATURE_XSAVES)) {
    xstate_copy_to_standard((u8 *)dst, space, &fpu->image);
    return 0;
  }
  xstate_fill_init_components(fpu);
  memcpy(fpu->image.fxsave.sw_reserved, xstate_trace_sw_bytes, sizeof(xstate_trace_sw_bytes));
  return write_out(dst, space, &fpu->image, fpu_user_state_size);
}

int fpu_regset_xstate_set(struct task_struct *task, unsigned long pos, unsigned long count, const void *kbuf,
                          const void *ubuf) {
  if (!has_xsave()) return -ENODEV;
  // Only a whole image is accepted, as the header and the components it describes must arrive
  // together.
  if (pos != 0 || count != fpu_user_state_size) return -EFAULT;
  struct fpu_state *fpu = task_fpu(task);
  fpu_invalidate_for_write(fpu);
  int err;
  if (boot_cpu_has(X86_FEATURE_XSAVES)) {
    err = kbuf ? xstate_copy_from_kernel(&fpu->image, (const u8 *)kbuf) : xstate_copy_from_user(&fpu->image, ubuf);
  } else {
    err = source_copy(&fpu->image, kbuf, ubuf, count);
    if (!err && xstate_header_check(&fpu->image.xsave.header)) err = -EINVAL;
  }
  fpu->image.fxsave.mxcsr &= mxcsr_valid_mask;
  // A failed copy or header check may leave the image half replaced, so it goes back to the
  // initial state rather than staying a mixture.
  if (err) fpstate_init(&fpu->image);
  return err;
}
