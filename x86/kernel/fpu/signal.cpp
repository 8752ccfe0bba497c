// The FPU area of signal frames (saved below the frame on the user stack
// at delivery, loaded back at signal return) and the FPU register sets of
// process tracing and core dumps, with the conversions between the FXSAVE
// layout and the legacy x87 environment, and between the kernel's image
// and the standard XSAVE format user space sees.
#include "nolvo/kernel.h"
#include "nolvo/bug.h"
#include "nolvo/gfp.h"
#include "nolvo/init.h"
#include "nolvo/string.h"
#include "nolvo/uaccess.h"
#include "nolvo/x86/cpufeature.h"
#include "nolvo/x86/fpu_signal.h"
#include "nolvo/mm_types.h"
#include "nolvo/x86/pgtable.h"
#include "internal.h"

// Writes the current task's FPU state to its signal frame, loads it back at signal return, and
// holds the layout conversions that the register sets share. fpu_sigframe_alloc chooses the
// addresses that fpu_sigframe_save then fills, through a bounce page. The save stores a
// descriptor, built once at boot, in the image and a second magic word behind it;
// fpu_sigframe_restore uses both to tell a full XSAVE frame from a plain FXSAVE one. The restore
// builds the state in the task's image under TIF_NEED_FPU_LOAD, then loads the registers and marks
// them live.
struct fpu_sw_descriptor sigframe_descriptor_plain, sigframe_descriptor_legacy;
u8 xstate_trace_sw_bytes[48];

namespace {

inline bool has_xsave(void) { return fpu_format == FPU_FORMAT_XSAVE; }
inline bool has_fxsr(void) { return boot_cpu_has(X86_FEATURE_FXSR); }
inline u64 user_features(void) { return xfeatures_enabled & XFEATURE_MASK_USER_SUPPORTED; }
inline u64 supervisor_features(void) { return xfeatures_enabled & XFEATURE_MASK_SUPERVISOR_SUPPORTED; }
inline bool reload_pending(void) { return test_task_thread_flag(current_task, TIF_NEED_FPU_LOAD); }

// Bytes of FPU data from the image start, magic2 included.
inline unsigned long frame_state_size(void) { return fpu_user_state_size + (has_xsave() ? 4 : 0); }

bool user_range_bad(unsigned long start, unsigned long size) {
  // The first test catches a sum that wraps, which the second would let through. A range ending
  // exactly at TASK_SIZE is accepted.
  return start + size < start || start + size > TASK_SIZE;
}

// The tag of one x87 register slot (10 bytes: 64-bit significand, then
// sign and 15-bit exponent).
unsigned int x87_tag(const u8 *reg) {
  u64 sig;
  u16 se;
  memcpy(&sig, reg, 8);
  memcpy(&se, reg + 8, 2);
  unsigned int exp = se & 0x7fff;
  // Tag 2 covers infinities, NaNs, denormals and numbers without the integer bit; 1 is zero and 0
  // an ordinary number. For 1.0 the exponent is 0x3fff and the top significand bit is set, which
  // gives 0.
  if (exp == 0x7fff) return 2;
  if (exp == 0) return sig ? 2 : 1;
  return (sig >> 63) ? 0 : 2;
}

} // namespace

static int __init fpu_sigframe_setup(void) {
  if (!has_xsave()) return 0;
  u64 features = user_features();
  // The extended size adds four bytes for the trailing magic word, and the legacy variant also the
  // header in front: a state of 832 bytes gives 836 and 948.
  sigframe_descriptor_plain = {FP_XSTATE_MAGIC1, fpu_user_state_size + 4, features, fpu_user_state_size, {}};
  sigframe_descriptor_legacy = sigframe_descriptor_plain;
  sigframe_descriptor_legacy.extended_size += FPU_LEGACY_HEADER_SIZE;
  memcpy(xstate_trace_sw_bytes, &features, sizeof(features));
  return 0;
}
arch_initcall(fpu_sigframe_setup);

// ---- conversions ----------------------------------------------------------------------------------

void fpu_fxsave_image_to_legacy(struct fpu_legacy_env *env, const struct fxsave_image *fx) {
  const u8 *st = (const u8 *)fx->st_space;
  unsigned int top = (fx->swd >> 11) & 7;
  u32 tags = 0;
  for (unsigned int i = 0; i < 8; i++) {
    unsigned int tag = 3;
    // The tag bits go by physical register, but the data slots start at the stack top. With top 7
    // and only register 7 in use, its data is in slot 0; if that holds 1.0 the tags become 0x3fff.
    if (fx->twd & (1u << i)) tag = x87_tag(st + 16 * ((i - top) & 7));
    tags |= tag << (2 * i);
  }
  env->cwd = fx->cwd | 0xffff0000u;
  env->swd = fx->swd | 0xffff0000u;
  env->twd = tags | 0xffff0000u;
  env->fip = fx->fip;
  env->fcs = (fx->fcs & 0xffff) | ((u32)fx->fop << 16);
  env->foo = fx->foo;
  env->fos = fx->fos;
  // FXSAVE gives each 10-byte register a 16-byte slot, while the legacy layout packs them
  // together.
  for (unsigned int i = 0; i < 8; i++) memcpy(env->st + 10 * i, st + 16 * i, 10);
}

void fpu_fxsave_to_legacy(struct fpu_legacy_env *env, struct task_struct *task) {
  fpu_fxsave_image_to_legacy(env, &task_fpu(task)->image.fxsave);
}

// Only the x87 fields are written; MXCSR and the XMM registers in fx stay as they are. The full
// tags shrink to one bit per register, set unless the tag is 3 (empty), so 0x3fff becomes 0x80.
void fpu_legacy_to_fxsave(struct fxsave_image *fx, const struct fpu_legacy_env *env) {
  u8 abridged = 0;
  for (unsigned int i = 0; i < 8; i++)
    if (((env->twd >> (2 * i)) & 3) != 3) abridged |= (u8)(1u << i);
  fx->cwd = (u16)env->cwd;
  fx->swd = (u16)env->swd;
  fx->twd = abridged;
  fx->fop = (u16)(env->fcs >> 16);
  fx->fip = env->fip;
  fx->fcs = env->fcs & 0xffff;
  fx->foo = env->foo;
  fx->fos = env->fos;
  u8 *st = (u8 *)fx->st_space;
  for (unsigned int i = 0; i < 8; i++) memcpy(st + 16 * i, env->st + 10 * i, 10);
}

void fpu_sigframe_sanitize(union fpu_image *image, const struct fpu_legacy_env *env, u64 user_xfeatures,
                           bool fx_only) {
  if (has_xsave()) {
    if (fx_only) user_xfeatures = XFEATURE_MASK_FPSSE;
    u64 bv = image->xsave.header.xfeatures;
    // Bits the frame did not offer are dropped, so the restore gives those components their
    // initial values, while supervisor bits in this lower half are kept. With no supervisor
    // features, a header of 0x7 and a frame mask of 0x3 leave 0x3.
    u32 lo = (u32)bv & (u32)(user_xfeatures | supervisor_features());
    u32 hi = (u32)(bv >> 32) & (u32)(user_xfeatures >> 32);
    image->xsave.header.xfeatures = ((u64)hi << 32) | lo;
  }
  if (has_fxsr()) {
    image->fxsave.mxcsr &= mxcsr_valid_mask;
    // Done last, so that the x87 values of the legacy header win over those in the FXSAVE image.
    if (env) fpu_legacy_to_fxsave(&image->fxsave, env);
  }
}

void xstate_copy_to_standard(u8 *dst, unsigned long space, const union fpu_image *image) {
  // Built whole in a bounce page, then copied out up to `space`.
  u8 *std = (u8 *)__get_free_page(GFP_KERNEL | __GFP_ZERO);
  // There is no way to report an error here; the reader gets zeros.
  if (!std) {
    memset(dst, 0, space);
    return;
  }
  const u8 *img = (const u8 *)image, *init = (const u8 *)&fpu_init_image;
  u64 image_bv = image->xsave.header.xfeatures & xfeatures_enabled;
  u64 hdr_bv = image_bv & XFEATURE_MASK_USER_SUPPORTED;
  // A clear header bit means the component is in its initial state and its image bytes may be
  // stale, so the initial image supplies them.
  const u8 *x87 = (image_bv & 1) ? img : init;
  memcpy(std, x87, 24);
  memcpy(std + 32, x87 + 32, 128);
  // MXCSR and its mask belong to SSE and AVX (bits 1 and 2), not to x87, so they are chosen
  // separately from the bytes around them.
  memcpy(std + 24, (image_bv & 6) ? img + 24 : init + 24, 8);
  memcpy(std + 160, (hdr_bv & 2) ? img + 160 : init + 160, 256);
  memcpy(std + 464, xstate_trace_sw_bytes, 48);
  memcpy(std + 512, &hdr_bv, 8);
  for (unsigned int i = 2; i < XFEATURE_MAX; i++) {
    if (!(user_features() & (1ULL << i))) continue;
    const u8 *src = (hdr_bv & (1ULL << i)) ? img + xstate_kernel_offsets[i] : init + xstate_kernel_offsets[i];
    // A component that would end beyond the page is left out and reads as zero.
    if (xstate_user_offsets[i] + xstate_sizes[i] <= PAGE_SIZE) memcpy(std + xstate_user_offsets[i], src, xstate_sizes[i]);
  }
  memcpy(dst, std, min(space, (unsigned long)PAGE_SIZE));
  if (space > PAGE_SIZE) memset(dst + PAGE_SIZE, 0, space - PAGE_SIZE);
  free_page((unsigned long)std);
}

// The standard-format source (kernel or user memory) into the kernel's image.
static int xstate_copy_from(union fpu_image *image, const u8 *src, bool user) {
  auto fetch = [&](void *to, unsigned long off, unsigned long n) {
    if (user) return _copy_from_user(to, src + off, n) ? -EFAULT : 0;
    memcpy(to, src + off, n);
    return 0;
  };
  struct xstate_header hdr;
  // The header is read once and checked before the image is touched; the local copy then decides
  // what is fetched. A fault after this point can leave the image partly replaced, and the callers
  // reset the state.
  if (fetch(&hdr, XSAVE_HDR_OFFSET, sizeof(hdr))) return -EFAULT;
  if (xstate_header_check(&hdr)) return -EINVAL;
  u8 *img = (u8 *)image;
  for (unsigned int i = 0; i < XFEATURE_MAX; i++) {
    if (!(hdr.xfeatures & (1ULL << i))) continue;
    unsigned long uoff = i == 0 ? 0 : i == 1 ? 160 : xstate_user_offsets[i];
    unsigned long koff = i == 0 ? 0 : i == 1 ? 160 : xstate_kernel_offsets[i];
    unsigned long size = i == 0 ? 160 : i == 1 ? 256 : xstate_sizes[i];
    if (fetch(img + koff, uoff, size)) return -EFAULT;
  }
  // MXCSR lies inside the x87 range, which the loop skips when bit 0 is clear. For a header of 0x2
  // the loop takes only bytes 160 to 415, so bytes 24 to 31 are fetched here.
  if ((hdr.xfeatures & 6) && !(hdr.xfeatures & 1))
    if (fetch(img + 24, 24, 8)) return -EFAULT;
  // User bits are replaced by the source's and the kept supervisor bits stay. The rest of the
  // kernel's header, such as its compacted-format field, is not taken from the source.
  image->xsave.header.xfeatures = (image->xsave.header.xfeatures & XFEATURE_MASK_SUPERVISOR_UNCHANGED) | hdr.xfeatures;
  return 0;
}

int xstate_copy_from_kernel(union fpu_image *image, const u8 *buf) { return xstate_copy_from(image, buf, false); }
int xstate_copy_from_user(union fpu_image *image, const void *ubuf) {
  return xstate_copy_from(image, (const u8 *)ubuf, true);
}

// ---- the signal frame ---------------------------------------------------------------------------------

unsigned long fpu_sigframe_alloc(unsigned long sp, bool legacy_frame, unsigned long *image_start,
                                 unsigned long *size) {
  unsigned long n = frame_state_size();
  // The image must start on a 64-byte boundary for XSAVE; the legacy header then goes directly
  // below it. With sp 0x10000 and 836 bytes the image starts at 0xfc80, and with the 112-byte
  // header the frame starts at 0xfc10.
  sp = (sp - n) & ~63UL;
  *image_start = sp;
  if (legacy_frame && has_fxsr()) {
    n += FPU_LEGACY_HEADER_SIZE;
    sp -= FPU_LEGACY_HEADER_SIZE;
  }
  *size = n;
  return sp;
}

int fpu_sigframe_save(unsigned long frame, unsigned long image_start, unsigned long size) {
  if (user_range_bad(frame, size)) return -EACCES;
  struct task_struct *cur = current_task;
  struct fpu_state *fpu = task_fpu(cur);
  // The processor writes the image into a bounce page, which then goes to
  // the frame with ordinary (faulting) user copies.
  union fpu_image *bounce = (union fpu_image *)__get_free_page(GFP_KERNEL | __GFP_ZERO);
  if (!bounce) return -EFAULT;
  // Taken only after the allocation, which may sleep. The registers must stay this task's from the
  // reload to the end of the save.
  fpregs_lock();
  // A kernel thread has no state of its own to make live: it saves what
  // the registers hold.
  if (reload_pending() && !WARN_ON_ONCE(fpu_task_is_kthread(cur))) {
    if (!(fpregs_owner == fpu && fpu->loaded_cpu == 0)) {
      fpu_fxsave_leak_workaround();
      fpregs_load_state(&fpu->image);
    }
    fpregs_mark_activate();
  }
  // Plain XSAVE writes the standard layout that user space expects, even where task images are
  // compacted, and the mask keeps supervisor state out of the frame.
  if (has_xsave())
    fpu_xsave(&bounce->xsave, user_features());
  else if (has_fxsr())
    fpu_fxsave(&bounce->fxsave);
  else
    fpu_fnsave(&bounce->fsave);
  // (FNSAVE leaves the registers initialised; the handler starts from the
  // initial state anyway.)
  fpregs_unlock();

  int err = 0;
  if (has_fxsr()) {
    const struct fpu_sw_descriptor *desc = frame != image_start ? &sigframe_descriptor_legacy : &sigframe_descriptor_plain;
    memcpy(bounce->fxsave.sw_reserved, desc, sizeof(*desc));
  } else {
    bounce->fsave.status = bounce->fsave.swd;
  }
  if (has_xsave()) {
    u32 magic2 = FP_XSTATE_MAGIC2;
    memcpy((u8 *)bounce + fpu_user_state_size, &magic2, 4);
    // Set even if both components are in their initial state, so that changes a handler makes to
    // the legacy area are loaded at return and not ignored.
    bounce->xsave.header.xfeatures |= XFEATURE_MASK_FPSSE;
  }
  if (_copy_to_user((void *)image_start, bounce, frame_state_size())) err = -EFAULT;
  if (!err && frame != image_start) {
    struct {
      struct fpu_legacy_env env;
      u16 status, magic;
    } header;
    // Built from the bounce copy, so the header and the image describe the same moment.
    fpu_fxsave_image_to_legacy(&header.env, &bounce->fxsave);
    header.status = bounce->fxsave.swd;
    header.magic = 0;
    static_assert(sizeof(header) == FPU_LEGACY_HEADER_SIZE);
    if (_copy_to_user((void *)frame, &header, sizeof(header))) err = -1;
  }
  free_page((unsigned long)bounce);
  return err;
}

int fpu_sigframe_restore(unsigned long frame, bool legacy_frame) {
  struct task_struct *cur = current_task;
  struct fpu_state *fpu = task_fpu(cur);
  unsigned long size = frame_state_size(), image_start = frame;
  if (legacy_frame && has_fxsr()) {
    image_start = frame + FPU_LEGACY_HEADER_SIZE;
    size += FPU_LEGACY_HEADER_SIZE;
  }
  // A null frame means no saved state: the user components go back to their initial values.
  if (!frame) {
    fpu_reset_user_state(fpu);
    return 0;
  }
  if (user_range_bad(frame, size)) return -EACCES;

  // What the frame holds.
  u64 user_xfeatures = 0;
  unsigned long state_size = fpu_kernel_xstate_size;
  bool fx_only = false;
  (void)state_size;
  if (has_xsave()) {
    struct fpu_sw_descriptor desc;
    u32 magic2 = 0;
    // The size is checked before it is used as the offset of the second magic word. If any test
    // fails, for instance because only the first 512 bytes of the frame were copied, just the
    // FXSAVE part is used.
    bool extended = !_copy_from_user(&desc, (const void *)(image_start + 464), sizeof(desc)) &&
                    desc.magic1 == FP_XSTATE_MAGIC1 && desc.xstate_size >= XSAVE_EXTENDED_OFFSET &&
                    desc.xstate_size <= fpu_user_state_size && desc.xstate_size <= desc.extended_size &&
                    !_copy_from_user(&magic2, (const void *)(image_start + desc.xstate_size), 4) &&
                    magic2 == FP_XSTATE_MAGIC2;
    if (extended) {
      user_xfeatures = desc.xfeatures;
      state_size = desc.xstate_size;
    } else {
      fx_only = true;
      state_size = FXSAVE_SIZE;
    }
    if (image_start & 63) fx_only = true;
  }

  struct fpu_legacy_env env;
  bool have_env = frame != image_start;
  if (have_env && _copy_from_user(&env, (const void *)frame, sizeof(env))) {
    fpu_reset_user_state(fpu);
    return -EFAULT;
  }

  // Into the task's image, which is then loaded.
  fpregs_lock();
  // From here until fpregs_mark_activate the image is the valid copy. Without the flag, a task
  // switch during the user copies below would save the old registers over it. Supervisor state is
  // saved first because it exists only in the registers.
  if (!reload_pending()) {
    if (supervisor_features()) xstate_save_supervisor(&fpu->image);
    set_task_thread_flag(cur, TIF_NEED_FPU_LOAD);
  }
  fpu->loaded_cpu = -1;
  fpregs_unlock();

  // The frame's state goes through a bounce page into the task's image.
  union fpu_image *image = &fpu->image;
  u8 *bounce = (u8 *)__get_free_page(GFP_KERNEL);
  unsigned long len = has_xsave() && !fx_only ? fpu_user_state_size
                      : has_fxsr()             ? FXSAVE_SIZE
                                               : sizeof(struct fsave_image);
  // The copy may fault and sleep, so it runs without fpregs_lock. On failure the reset reloads the
  // supervisor state from the image and initialises the rest.
  if (!bounce || _copy_from_user(bounce, (const void *)image_start, len)) {
    if (bounce) free_page((unsigned long)bounce);
    fpu_reset_user_state(fpu);
    return -EFAULT;
  }
  int err = 0;
  if (has_xsave() && !fx_only) {
    err = xstate_copy_from_kernel(image, bounce);
    free_page((unsigned long)bounce);
    if (err) {
      fpu_reset_user_state(fpu);
      return err;
    }
    fpu_sigframe_sanitize(image, have_env ? &env : nullptr, user_xfeatures, false);
    fpregs_lock();
    // Components the frame lacks must not keep the handler's values: with 0x7 enabled and 0x3 in
    // the frame, 0x4 is initialised.
    u64 init = xfeatures_enabled & ~user_xfeatures & XFEATURE_MASK_USER_SUPPORTED;
    if (init) fpregs_load_init(init);
    u64 mask = user_xfeatures | supervisor_features();
    if (boot_cpu_has(X86_FEATURE_XSAVES))
      fpu_xrstors(&image->xsave, mask);
    else
      fpu_xrstor(&image->xsave, mask);
  } else if (has_fxsr()) {
    memcpy(&image->fxsave, bounce, FXSAVE_SIZE);
    free_page((unsigned long)bounce);
    fpu_sigframe_sanitize(image, have_env ? &env : nullptr, user_xfeatures, fx_only);
    fpregs_lock();
    // FXRSTOR loads only x87 and SSE, so the other user components are initialised separately.
    if (has_xsave()) fpregs_load_init(xfeatures_enabled & (XFEATURE_MASK_USER_SUPPORTED & ~XFEATURE_MASK_FPSSE));
    fpu_fxrstor(&image->fxsave);
  } else {
    memcpy(&image->fsave, bounce, sizeof(struct fsave_image));
    free_page((unsigned long)bounce);
    fpregs_lock();
    fpu_frstor(&image->fsave);
  }
  // Still under the lock, so no task switch can come between the load and the record that the
  // registers are live.
  fpregs_mark_activate();
  fpregs_unlock();
  return err;
}
