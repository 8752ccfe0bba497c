// Tests of the FPU state code: the format and components chosen at boot
// against CPUID read here, the "x86/fpu:" lines, the initial image, x87,
// SSE and AVX registers across kernel FPU sections, saves, fork copies,
// switches and resets, math-exception codes and the XSAVE lookups.
#include "nolvo/kernel.h"
#include "nolvo/jiffies.h"
#include "nolvo/ktest.h"
#include "nolvo/ktest_capture.h"
#include "nolvo/ktest_exports.h"
#include "nolvo/sched.h"
#include "nolvo/signal.h"
#include "nolvo/startup.h"
#include "nolvo/x86/cpufeature.h"
#include "nolvo/x86/fpu.h"
#include "nolvo/x86/segment.h"
#include "nolvo/x86/traps.h"

namespace {

// ---- console capture ------------------------------------------------------------

char capture_buf[2048];
// The capture and its one buffer are shared by the cases, so a captured text must be compared
// before the next capture begins.
struct ktest_capture capture;

void capture_start() { ktest_capture_begin(&capture, capture_buf, sizeof(capture_buf)); }
void capture_stop() { ktest_capture_end(&capture); }

// Matches whole words only: a hit counts when it starts the line or follows a space, and a space
// or the end comes after it. A rejected hit moves the search on by one character, so "xnofxsr
// nofxsr" still matches "nofxsr" at the second word. A null command line gives false.
bool cmdline_has(const char *word) {
  size_t n = strlen(word);
  for (const char *p = saved_cmdline; p && (p = strstr(p, word)); p++)
    if ((p == saved_cmdline || p[-1] == ' ') && (p[n] == ' ' || p[n] == '\0')) return true;
  return false;
}

// ---- register access --------------------------------------------------------------

// Three doubles pushed onto the x87 stack, and the control word.
const u64 x87_values[3] = {0x400921fb54442d18ULL, 0xc0fe123456789abcULL, 0x3ff0000000000001ULL};
const u64 x87_zero[3] = {0, 0, 0};
// Differs from the 0x037f that FNINIT loads, so a reset that slipped in where a restore was due
// shows up in the control word.
constexpr u16 test_fcw = 0x027f;   // 53-bit precision, all exceptions masked
constexpr u32 test_mxcsr = 0x7f80; // round toward zero, all exceptions masked

// FNINIT comes first because it empties the stack, so the three pushes cannot overflow it, and
// because it would overwrite a control word loaded earlier. v[2] ends up in ST0.
void x87_load(const u64 *v, u16 cw) {
  __asm__ __volatile__("fninit\n\tfldcw %0\n\tfldl %1\n\tfldl %2\n\tfldl %3"
                       ::"m"(cw), "m"(v[0]), "m"(v[1]), "m"(v[2]) : "memory");
}

// Pops the three values (last pushed first) and reads the control word.
void x87_read(u64 *out, u16 *cw) {
  // The pops leave the x87 stack empty, so a second read needs a fresh load first. The values are
  // finite doubles, which survive the trip through the 80-bit registers bit for bit.
  __asm__ __volatile__("fnstcw %0\n\tfstpl %1\n\tfstpl %2\n\tfstpl %3"
                       : "=m"(*cw), "=m"(out[0]), "=m"(out[1]), "=m"(out[2])::"memory");
}

void fpu_fninit_live() { __asm__ __volatile__("fninit" ::: "memory"); }

// Reads the control word without popping anything, for checks made while the stack contents still
// matter or are unknown.
u16 x87_control_word() {
  u16 cw;
  __asm__ __volatile__("fnstcw %0" : "=m"(cw));
  return cw;
}

u32 sse_pattern[32];
u32 avx_pattern[64];

void sse_load(const u32 *p) {
  __asm__ __volatile__(
      "movups 0(%0), %%xmm0\n\tmovups 16(%0), %%xmm1\n\tmovups 32(%0), %%xmm2\n\t"
      "movups 48(%0), %%xmm3\n\tmovups 64(%0), %%xmm4\n\tmovups 80(%0), %%xmm5\n\t"
      "movups 96(%0), %%xmm6\n\tmovups 112(%0), %%xmm7" ::"r"(p) : "memory");
}
void sse_read(u32 *p) {
  __asm__ __volatile__(
      "movups %%xmm0, 0(%0)\n\tmovups %%xmm1, 16(%0)\n\tmovups %%xmm2, 32(%0)\n\t"
      "movups %%xmm3, 48(%0)\n\tmovups %%xmm4, 64(%0)\n\tmovups %%xmm5, 80(%0)\n\t"
      "movups %%xmm6, 96(%0)\n\tmovups %%xmm7, 112(%0)" ::"r"(p) : "memory");
}
void mxcsr_load(u32 v) { __asm__ __volatile__("ldmxcsr %0" ::"m"(v)); }
u32 mxcsr_read() {
  u32 v;
  __asm__ __volatile__("stmxcsr %0" : "=m"(v));
  return v;
}
// Loading a YMM register replaces its low 16 bytes too, which are the XMM register of the same
// number. Anything sse_load put there is gone afterwards.
void avx_load(const u32 *p) {
  __asm__ __volatile__(
      "vmovdqu 0(%0), %%ymm0\n\tvmovdqu 32(%0), %%ymm1\n\tvmovdqu 64(%0), %%ymm2\n\t"
      "vmovdqu 96(%0), %%ymm3\n\tvmovdqu 128(%0), %%ymm4\n\tvmovdqu 160(%0), %%ymm5\n\t"
      "vmovdqu 192(%0), %%ymm6\n\tvmovdqu 224(%0), %%ymm7" ::"r"(p) : "memory");
}
void avx_read(u32 *p) {
  __asm__ __volatile__(
      "vmovdqu %%ymm0, 0(%0)\n\tvmovdqu %%ymm1, 32(%0)\n\tvmovdqu %%ymm2, 64(%0)\n\t"
      "vmovdqu %%ymm3, 96(%0)\n\tvmovdqu %%ymm4, 128(%0)\n\tvmovdqu %%ymm5, 160(%0)\n\t"
      "vmovdqu %%ymm6, 192(%0)\n\tvmovdqu %%ymm7, 224(%0)" ::"r"(p) : "memory");
}
void avx_zero() { __asm__ __volatile__("vzeroall" ::: "memory"); }

bool have_sse() { return boot_cpu_has(X86_FEATURE_SSE); }
// Asks for the components the kernel enabled, not for what CPUID offers: AVX instructions fault as
// invalid opcodes until the kernel has turned the state on, as in the "noxsave" run.
bool have_avx() { return cpu_has_xfeatures(1ULL << XFEATURE_YMM, nullptr); }

// Each word of a pattern is different, so swapped or shifted registers are noticed as well as lost
// ones. For i = 1 the words are 0x5f5f0101 and 0xa0970111.
void fill_patterns() {
  for (u32 i = 0; i < 32; i++) sse_pattern[i] = 0x5e5e0000u + i * 0x01010101u;
  for (u32 i = 0; i < 64; i++) avx_pattern[i] = 0xa0a00000u ^ (i * 0x00370111u);
}

// The running task stands in for a user task whose registers are live:
// it loses its kernel-thread mark for the duration (the save paths skip
// kernel threads).
struct user_task_stand_in {
  unsigned int saved_flags;
  // The flags are saved before the mark is cleared. Marking the registers as this task's says
  // nothing about their contents, so the cases load their values after constructing this.
  user_task_stand_in() : saved_flags(current_task->flags) {
    current_task->flags &= ~PF_KTHREAD;
    fpregs_mark_activate();
  }
  // The whole flags word is put back. The owner is cleared because the registers now hold test
  // values, which must not pass for the live state of a task. The reload flag is not restored
  // here; a case that cares must do it itself.
  ~user_task_stand_in() {
    current_task->flags = saved_flags;
    fpregs_owner = nullptr;
  }
};

// True while the task's state is in its memory image and the registers may belong to someone else.
bool reload_pending() { return test_task_thread_flag(current_task, TIF_NEED_FPU_LOAD); }

// AVX goes last and overwrites the XMM halves, so with AVX the SSE pattern does not survive the
// load; check_all_test_state picks its expected XMM values accordingly.
void load_all_test_state() {
  fill_patterns();
  x87_load(x87_values, test_fcw);
  if (have_sse()) {
    sse_load(sse_pattern);
    mxcsr_load(test_mxcsr);
  }
  if (have_avx()) avx_load(avx_pattern);
}

// Overwrites what load_all_test_state sets, control words included, so a later match can only come
// from a restore out of memory.
void clobber_all_state() {
  static const u32 zeros[64] = {};
  x87_load(x87_zero, FCW_DEFAULT);
  if (have_sse()) {
    sse_load(zeros);
    mxcsr_load(MXCSR_DEFAULT);
  }
  if (have_avx()) avx_zero();
}

// Reads everything back (AVX first: the SSE read sees the low halves).
void check_all_test_state(struct ktest *t, const char *where) {
  // All registers are copied to locals before the first comparison or report, so no call made for
  // those runs while values are still to be collected. The x87 read pops the stack: a caller that
  // wants to check again has to load the state again.
  u32 ymm[64], xmm[32];
  if (have_avx()) avx_read(ymm);
  if (have_sse()) sse_read(xmm);
  u32 mxcsr = have_sse() ? mxcsr_read() : 0;
  u64 v[3];
  u16 cw;
  x87_read(v, &cw);
  if (cw != test_fcw) KT_FAIL(t, "%s: FCW 0x%x", where, cw);
  // The stack returns the values in reverse: v[0] is ST0, which was pushed last and so equals
  // x87_values[2].
  for (int i = 0; i < 3; i++)
    if (v[i] != x87_values[2 - i]) KT_FAIL(t, "%s: ST%d 0x%llx", where, i, v[i]);
  if (have_sse()) {
    // With AVX the XMM registers are the low halves of the YMM ones.
    u32 want[32];
    // Picks the low four words of each group of eight. For i = 5, register 1 and word 1, that is
    // avx_pattern[1 * 8 + 1] = avx_pattern[9].
    for (int i = 0; i < 32; i++) want[i] = have_avx() ? avx_pattern[(i / 4) * 8 + i % 4] : sse_pattern[i];
    if (memcmp(xmm, want, sizeof(xmm))) KT_FAIL(t, "%s: XMM registers differ", where);
    if (mxcsr != test_mxcsr) KT_FAIL(t, "%s: MXCSR 0x%x", where, mxcsr);
  }
  if (have_avx() && memcmp(ymm, avx_pattern, sizeof(ymm))) KT_FAIL(t, "%s: YMM registers differ", where);
}

// A second state with room for the largest image.
struct spare_area {
  // An image larger than the union runs on past the end of the state into the room behind it, so
  // the two members must stay in this order.
  struct fpu_state state;
  u8 room[FPU_IMAGE_MAX - sizeof(union fpu_image)];
};
// XSAVE and XRSTOR fault on an area that is not aligned to 64 bytes.
__aligned(64) spare_area spare;

// The FSAVE image keeps the control word in a 32-bit field whose upper half is set, as in
// 0xffff037f, hence the cast. An XSAVE image begins with the FXSAVE layout, so the second arm
// serves both of those formats.
u16 image_fcw(const union fpu_image *img) {
  return fpu_format == FPU_FORMAT_FSAVE ? (u16)img->fsave.cwd : img->fxsave.cwd;
}

// ---- what the boot set-up should have chosen ---------------------------------------------

// The components the kernel should use: those CPUID offers that the kernel
// supports and whose processor feature is present.
u64 expected_xfeatures() {
  // Subleaf 0 reports the user components in EDX:EAX, subleaf 1 the supervisor ones in EDX:ECX.
  // The callers come here only in the XSAVE format.
  u32 a, b, c, d;
  cpuid_count(0xd, 0, &a, &b, &c, &d);
  u64 xf = a | ((u64)d << 32);
  cpuid_count(0xd, 1, &a, &b, &c, &d);
  xf |= c | ((u64)d << 32);
  static const struct {
    unsigned int component, feature;
  } needs[] = {
      {2, X86_FEATURE_AVX},     {3, X86_FEATURE_MPX},     {4, X86_FEATURE_MPX},
      {5, X86_FEATURE_AVX512F}, {6, X86_FEATURE_AVX512F}, {7, X86_FEATURE_AVX512F},
      {8, X86_FEATURE_INTEL_PT}, {9, X86_FEATURE_PKU},     {10, X86_FEATURE_ENQCMD},
  };
  // A component whose processor feature is off is dropped even if CPUID lists it: without AVX, bit
  // 2 is cleared. Components 0 and 1, x87 and SSE, have no row and stay as reported.
  for (const auto &n : needs)
    if (!boot_cpu_has(n.feature)) xf &= ~(1ULL << n.component);
  // The mask 0x6ff keeps bits 0 to 7, 9 and 10. Bit 8, Processor Trace, is left out whatever CPUID
  // says.
  return xf & 0x6ff;
}

void t_boot_format(struct ktest *t) {
  // The expectations come from raw CPUID and the command line, because boot_cpu_has is itself
  // under test. The boot options do not change what CPUID returns, so they have to be applied by
  // hand here.
  u32 edx1 = cpuid_edx(1), ecx1 = cpuid_ecx(1);
  bool fxsr = (edx1 & (1u << 24)) && !cmdline_has("nofxsr");
  // XSAVE depends on FXSR, so "nofxsr" rules it out as well.
  bool xsave = fxsr && (ecx1 & (1u << 26)) && !cmdline_has("noxsave");
  unsigned long cr4 = read_cr4();
  KT_EXPECT_EQ(t, boot_cpu_has(X86_FEATURE_FXSR), fxsr);
  // With TS or EM set, FPU instructions would trap instead of running.
  KT_EXPECT_EQ(t, read_cr0() & (X86_CR0_TS | X86_CR0_EM), 0ul);
  KT_EXPECT_EQ(t, (cr4 & X86_CR4_OSFXSR) != 0, fxsr);
  KT_EXPECT_EQ(t, (cr4 & X86_CR4_OSXMMEXCPT) != 0, boot_cpu_has(X86_FEATURE_SSE));
  KT_EXPECT_EQ(t, (cr4 & X86_CR4_OSXSAVE) != 0, xsave);
  if (xsave) {
    KT_EXPECT_EQ(t, fpu_format, FPU_FORMAT_XSAVE);
    KT_EXPECT_EQ(t, xfeatures_enabled, expected_xfeatures());
    u64 xcr0;
    u32 lo, hi;
    // XGETBV is valid only once CR4.OSXSAVE is set, which is why it sits in this branch. ECX = 0
    // selects XCR0.
    __asm__ __volatile__("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
    xcr0 = ((u64)hi << 32) | lo;
    // XCR0 holds user components only; supervisor components are enabled through a separate
    // register, so they are masked out of the comparison.
    KT_EXPECT_EQ(t, xcr0, xfeatures_enabled & XFEATURE_MASK_USER_SUPPORTED);
    // EBX of this leaf is the standard-format size for the components enabled in XCR0 at this
    // moment, so it is meaningful only after the boot set-up has written XCR0.
    KT_EXPECT_EQ(t, fpu_user_state_size, cpuid_ebx(0xd));
    // With XSAVES the kernel's image is compacted, and its size need not equal the standard one
    // that user space sees.
    if (!boot_cpu_has(X86_FEATURE_XSAVES)) KT_EXPECT_EQ(t, fpu_kernel_xstate_size, cpuid_ebx(0xd));
    KT_EXPECT_LE(t, fpu_kernel_xstate_size, (u32)FPU_IMAGE_MAX);
  } else if (fxsr) {
    KT_EXPECT_EQ(t, fpu_format, FPU_FORMAT_FXSAVE);
    KT_EXPECT_EQ(t, xfeatures_enabled, 0ull);
    KT_EXPECT_EQ(t, fpu_kernel_xstate_size, 512u);
    KT_EXPECT_EQ(t, fpu_user_state_size, 512u);
  } else {
    KT_EXPECT_EQ(t, fpu_format, FPU_FORMAT_FSAVE);
    KT_EXPECT_EQ(t, fpu_kernel_xstate_size, 112u);
    KT_EXPECT_EQ(t, mxcsr_valid_mask, 0u);
    // Everything that needs FXSR went with it.
    KT_EXPECT_FALSE(t, boot_cpu_has(X86_FEATURE_SSE));
    KT_EXPECT_FALSE(t, boot_cpu_has(X86_FEATURE_XSAVE));
  }
  if (fxsr) {
    union fpu_image img;
    memset(&img, 0, sizeof(img));
    __asm__ __volatile__("fxsave %0" : "=m"(img.fxsave));
    // A stored mask of zero means the processor does not report one; the architecture then defines
    // it as 0xffbf, all of the low 16 bits except bit 6, denormals-are-zero. The image is cleared
    // beforehand so that a mask the processor leaves unwritten reads as zero.
    u32 mask = img.fxsave.mxcsr_mask ? img.fxsave.mxcsr_mask : 0xffbf;
    KT_EXPECT_EQ(t, mxcsr_valid_mask, mask);
  }
  KT_EXPECT_FALSE(t, boot_cpu_has_bug(X86_BUG_FDIV));
}

// The lines the boot set-up printed, printed again by the same functions
// and compared with lines built from CPUID here.
void t_format_lines(struct ktest *t) {
  // Indexed by component number, so the order must follow the bits of xfeatures_enabled.
  static const char *const names[] = {
      "x87 floating point registers", "SSE registers", "AVX registers", "MPX bounds registers",
      "MPX CSR", "AVX-512 opmask", "AVX-512 Hi256", "AVX-512 ZMM_Hi256", "Processor Trace (unused)",
      "Protection Keys User registers", "PASID state",
  };
  static char expected[2048];
  size_t n = 0;
  if (fpu_format != FPU_FORMAT_XSAVE) {
    n += snprintf(expected, sizeof(expected), "x86/fpu: x87 FPU will use %s\n",
                  fpu_format == FPU_FORMAT_FXSAVE ? "FXSAVE" : "FSAVE");
    capture_start();
    fpu_print_legacy_format();
    capture_stop();
    KT_EXPECT_STREQ(t, capture_buf, expected);
    return;
  }
  // In the compacted format the offsets depend on which components are enabled, so CPUID's
  // standard offsets would not match the printed ones.
  if (boot_cpu_has(X86_FEATURE_XSAVES)) {
    ktest_note("compacted format: offsets not rebuilt here");
    return;
  }
  u64 xf = expected_xfeatures();
  for (unsigned int i = 0; i <= 10; i++)
    if (i != 8 && (xf & (1ULL << i)))
      n += snprintf(expected + n, sizeof(expected) - n, "x86/fpu: Supporting XSAVE feature 0x%03x: '%s'\n",
                    1u << i, names[i]);
  // Starts at 2 because x87 and SSE live in the legacy area and have no subleaf of this kind. EAX
  // is the size and EBX the offset, so b is printed before a; AVX gives offset 576 and size 256.
  for (unsigned int i = 2; i < 16; i++) {
    if (!(xf & (1ULL << i))) continue;
    u32 a, b, c, d;
    cpuid_count(0xd, i, &a, &b, &c, &d);
    n += snprintf(expected + n, sizeof(expected) - n,
                  "x86/fpu: xstate_offset[%u]: %4u, xstate_sizes[%u]: %4u\n", i, b, i, a);
  }
  n += snprintf(expected + n, sizeof(expected) - n,
                "x86/fpu: Enabled xstate features 0x%llx, context size is %u bytes, using 'standard' format.\n",
                xf, cpuid_ebx(0xd));
  capture_start();
  xstate_print_config();
  capture_stop();
  KT_EXPECT_STREQ(t, capture_buf, expected);
}

void t_initial_image(struct ktest *t) {
  const union fpu_image *img = &fpu_init_image.image;
  if (fpu_format == FPU_FORMAT_FSAVE) {
    KT_EXPECT_EQ(t, img->fsave.cwd, 0xffff037fu);
    KT_EXPECT_EQ(t, img->fsave.swd, 0xffff0000u);
    // The FSAVE tag word has two bits per register and 11 means empty, so an empty stack is all
    // ones. The FXSAVE form below has one bit per register and 0 means empty, so the same state
    // reads as 0 there.
    KT_EXPECT_EQ(t, img->fsave.twd, 0xffffffffu);
    KT_EXPECT_EQ(t, img->fsave.fos, 0xffff0000u);
    KT_EXPECT_EQ(t, img->fsave.fip, 0u);
  } else {
    KT_EXPECT_EQ(t, img->fxsave.cwd, (u16)FCW_DEFAULT);
    KT_EXPECT_EQ(t, img->fxsave.swd, (u16)0);
    KT_EXPECT_EQ(t, img->fxsave.twd, (u8)0);
    KT_EXPECT_EQ(t, img->fxsave.mxcsr, (u32)MXCSR_DEFAULT);
  }
  if (fpu_format == FPU_FORMAT_XSAVE) {
    // No bit set means that every component is in its initial state, and XRSTOR then loads initial
    // values instead of reading the component's bytes.
    KT_EXPECT_EQ(t, img->xsave.header.xfeatures, 0ull);
    bool zero = true;
    // The bytes past the legacy area and header must still be zero, since
    // xstate_fill_init_components is expected to yield these same bytes for a component in its
    // initial state.
    for (u32 i = XSAVE_EXTENDED_OFFSET; i < fpu_kernel_xstate_size; i++)
      if (fpu_init_image.bytes[i]) zero = false;
    KT_EXPECT_TRUE(t, zero);
  }
  // A fresh image matches the initial one in its control words.
  fpstate_init(&spare.state.image);
  if (fpu_format == FPU_FORMAT_FSAVE) {
    KT_EXPECT_EQ(t, spare.state.image.fsave.cwd, 0xffff037fu);
    KT_EXPECT_EQ(t, spare.state.image.fsave.twd, 0xffffffffu);
  } else {
    KT_EXPECT_EQ(t, spare.state.image.fxsave.cwd, (u16)FCW_DEFAULT);
    KT_EXPECT_EQ(t, spare.state.image.fxsave.mxcsr, (u32)MXCSR_DEFAULT);
  }
}

// ---- the lazy protocol -----------------------------------------------------------------

void t_kernel_section_preserves_registers(struct ktest *t) {
  user_task_stand_in user;
  load_all_test_state();
  // Beginning the section saves the task's registers to its image, raises the reload flag and
  // leaves the registers without an owner. The two mask bits ask for a clean x87 control word and
  // MXCSR.
  kernel_fpu_begin_mask(KFPU_387 | KFPU_MXCSR);
  KT_EXPECT_TRUE(t, kernel_fpu_active);
  KT_EXPECT_TRUE(t, reload_pending());
  KT_EXPECT_TRUE(t, fpregs_owner == nullptr);
  // The section starts from clean control words.
  KT_EXPECT_EQ(t, x87_control_word(), (u16)FCW_DEFAULT);
  if (have_sse()) KT_EXPECT_EQ(t, mxcsr_read(), (u32)MXCSR_DEFAULT);
  // With the registers overwritten inside the section, the check at the end can pass only if the
  // image was saved before and reloaded after.
  clobber_all_state();
  kernel_fpu_end();
  KT_EXPECT_FALSE(t, kernel_fpu_active);
  // The return to user mode brings the user's registers back.
  switch_fpu_return();
  KT_EXPECT_FALSE(t, reload_pending());
  KT_EXPECT_TRUE(t, fpregs_owner == task_fpu(current_task));
  check_all_test_state(t, "after kernel section");
  // The section ran with the default control word, so finding test_fcw here shows that its own
  // values did not reach the task's image.
  KT_EXPECT_EQ(t, image_fcw(&task_fpu(current_task)->image), test_fcw);
}

void t_save_current_keeps_registers(struct ktest *t) {
  user_task_stand_in user;
  load_all_test_state();
  struct fpu_state *fpu = task_fpu(current_task);
  // Clears a test_fcw that an earlier case may have left, so the comparison proves a new save. The
  // control word lies at offset 0 in the FSAVE layout too, so this one assignment works in each
  // format.
  fpu->image.fxsave.cwd = 0;
  fpu_save_current(fpu);
  KT_EXPECT_EQ(t, image_fcw(&fpu->image), test_fcw);
  // Even after FNSAVE (which resets the unit) the registers hold the state.
  check_all_test_state(t, "after save");
}

void t_fork_copy(struct ktest *t) {
  user_task_stand_in user;
  struct fpu_state *fpu = task_fpu(current_task);
  load_all_test_state();
  // The filler makes any field the copy forgets stand out, such as loaded_cpu, which has to become
  // -1 because no processor holds the child's registers.
  memset(&spare, 0xa5, sizeof(spare));
  fpu_copy_state_for_fork(&spare.state, fpu);
  KT_EXPECT_EQ(t, spare.state.loaded_cpu, -1);
  KT_EXPECT_EQ(t, image_fcw(&spare.state.image), test_fcw);
  // XSAVE does not write xcomp_bv itself, so the filler would stay unless the copy prepares the
  // header, and XRSTOR faults on a bad one. Compacted images list their components here; standard
  // ones need 0.
  if (fpu_format == FPU_FORMAT_XSAVE)
    KT_EXPECT_EQ(t, spare.state.image.xsave.header.xcomp_bv & ~XCOMP_BV_COMPACTED_FORMAT,
                 boot_cpu_has(X86_FEATURE_XSAVES) ? xfeatures_enabled : 0ull);
  check_all_test_state(t, "after fork copy");

  // With the registers not live the parent's image is copied as it is.
  load_all_test_state();
  fpu_save_current(fpu);
  // With the flag raised the copy has to take the image in memory, so the two images must agree
  // over the full kernel size.
  current_task->thread_flags |= 1UL << TIF_NEED_FPU_LOAD;
  memset(&spare, 0, sizeof(spare));
  fpu_copy_state_for_fork(&spare.state, fpu);
  KT_EXPECT_MEMEQ(t, &spare.state.image, &fpu->image, fpu_kernel_xstate_size);
  // Ends the hand-made reload state, so the case leaves with the registers marked as the task's
  // again.
  fpregs_mark_activate();
}

void t_switch_saves_and_reloads(struct ktest *t) {
  user_task_stand_in user;
  struct fpu_state *fpu = task_fpu(current_task);
  load_all_test_state();
  // Preparing stands for switching away and finishing for switching back, here with the same task
  // on both sides. FNSAVE wipes the registers, so after it no processor holds the state and
  // loaded_cpu is -1; the other formats leave the registers intact and record processor 0.
  switch_fpu_prepare(current_task);
  KT_EXPECT_EQ(t, fpu->loaded_cpu, fpu_format == FPU_FORMAT_FSAVE ? -1 : 0);
  switch_fpu_finish(current_task);
  // The flag only postpones the decision: switch_fpu_return later compares the owner and the
  // processor to see whether a real reload is needed.
  KT_EXPECT_TRUE(t, reload_pending());
  // Another user of the FPU ran in between.
  clobber_all_state();
  // The clobber above goes straight to the registers and not through a kernel FPU section, so the
  // change of owner has to be recorded by hand.
  fpregs_owner = nullptr;
  switch_fpu_return();
  check_all_test_state(t, "after switch");

  if (fpu_format != FPU_FORMAT_FSAVE) {
    // Nobody touched the registers: no reload happens (the clobber below
    // stays visible).
    load_all_test_state();
    switch_fpu_prepare(current_task);
    switch_fpu_finish(current_task);
    // A deliberate marker: if switch_fpu_return reloaded the image, ST0 would be
    // 0x3ff0000000000001 again instead of 0.
    x87_load(x87_zero, test_fcw);
    switch_fpu_return();
    u64 v[3];
    u16 cw;
    x87_read(v, &cw);
    KT_EXPECT_EQ(t, v[0], 0ull);
  }
}

void t_resets(struct ktest *t) {
  user_task_stand_in user;
  struct fpu_state *fpu = task_fpu(current_task);
  load_all_test_state();
  fpu_reset_user_state(fpu);
  KT_EXPECT_EQ(t, x87_control_word(), (u16)FCW_DEFAULT);
  if (have_sse()) KT_EXPECT_EQ(t, mxcsr_read(), (u32)MXCSR_DEFAULT);
  if (have_sse()) {
    u32 xmm[32];
    sse_read(xmm);
    static const u32 zeros[32] = {};
    if (fpu_format == FPU_FORMAT_XSAVE) KT_EXPECT_MEMEQ(t, xmm, zeros, sizeof(xmm));
  }
  KT_EXPECT_FALSE(t, reload_pending());
  KT_EXPECT_TRUE(t, fpregs_owner == fpu);
  KT_EXPECT_EQ(t, fpu->loaded_cpu, 0);

  // The test values are loaded again so that the second reset has something to remove.
  load_all_test_state();
  fpu_reset_all_state(fpu);
  KT_EXPECT_EQ(t, x87_control_word(), (u16)FCW_DEFAULT);
  KT_EXPECT_TRUE(t, fpregs_owner == fpu);
}

void t_irq_fpu_usable(struct ktest *t) {
  KT_EXPECT_TRUE(t, irq_fpu_usable());
  // Pretends to be in a hard interrupt. Both answers are kept in locals and the count is put back
  // before the expectations run, so that a failure is not reported from a faked interrupt context.
  __preempt_count += HARDIRQ_OFFSET;
  bool idle = irq_fpu_usable();
  // An interrupted kernel section has its registers nowhere but in the processor, so a second
  // section on top would destroy them; the answer has to be no.
  kernel_fpu_active = true;
  bool busy = irq_fpu_usable();
  kernel_fpu_active = false;
  __preempt_count -= HARDIRQ_OFFSET;
  KT_EXPECT_TRUE(t, idle);
  KT_EXPECT_FALSE(t, busy);
}

// ---- math exceptions ------------------------------------------------------------------------

void t_math_error_codes(struct ktest *t) {
  struct math_case {
    int trapnr;
    u16 cw, sw;
    u32 mxcsr;
    int expected;
  };
  // An exception counts when its status bit is set and its mask bit clear. For the x87 trap that
  // is sw & ~cw: 0x0021 against 0x035e leaves invalid and precision, and invalid wins. MXCSR keeps
  // its masks seven bits above the flags: 0x1d84 >> 7 is 0x3b, whose bit 2 is clear while flag bit
  // 2 is set, so it is a division by zero. An expected 0 means nothing to signal.
  static const math_case cases[] = {
      {X86_TRAP_MF, 0x035f, 0x0020, 0, FPE_FLTRES},  // precision only, unmasked
      {X86_TRAP_MF, 0x035e, 0x0021, 0, FPE_FLTINV},  // invalid and precision pending
      {X86_TRAP_MF, 0x037f, 0x0020, 0, 0},           // spurious: masked
      {X86_TRAP_MF, 0x037b, 0x0004, 0, FPE_FLTDIV},
      {X86_TRAP_MF, 0x0377, 0x0008, 0, FPE_FLTOVF},
      {X86_TRAP_MF, 0x036f, 0x0010, 0, FPE_FLTUND},
      {X86_TRAP_MF, 0x037d, 0x0002, 0, FPE_FLTUND},  // denormal
      {X86_TRAP_XF, 0, 0, 0x1f01, FPE_FLTINV},       // invalid, its mask bit 7 clear
      {X86_TRAP_XF, 0, 0, 0x1f81, 0},                // masked
      {X86_TRAP_XF, 0, 0, 0x1d84, FPE_FLTDIV},
      {X86_TRAP_XF, 0, 0, 0x0fa0, FPE_FLTRES},
  };
  for (const auto &mc : cases) {
    memset(&spare.state.image, 0, sizeof(spare.state.image));
    if (fpu_format == FPU_FORMAT_FSAVE) {
      spare.state.image.fsave.cwd = 0xffff0000u | mc.cw;
      spare.state.image.fsave.swd = 0xffff0000u | mc.sw;
    } else {
      spare.state.image.fxsave.cwd = mc.cw;
      spare.state.image.fxsave.swd = mc.sw;
      spare.state.image.fxsave.mxcsr = mc.mxcsr;
    }
    // Without SSE there is no MXCSR to decode, so the SIMD rows must yield 0.
    int expected = mc.trapnr == X86_TRAP_XF && !boot_cpu_has(X86_FEATURE_SSE) ? 0 : mc.expected;
    int got = fpu_math_error_code(&spare.state, mc.trapnr);
    if (got != expected)
      KT_FAIL(t, "trap %d cw 0x%x sw 0x%x mxcsr 0x%x: %d, expected %d", mc.trapnr, mc.cw, mc.sw,
              mc.mxcsr, got, expected);
  }
}

// The math trap from user mode decodes the task's own image, brought up to
// date first, not whatever the registers hold: after a kernel FPU section
// or a switch they belong to someone else.
void t_math_trap_decodes_the_saved_image(struct ktest *t) {
  struct trap_case {
    int trapnr;
    bool registers_owned;  // the task's state is in the registers
    u16 cw, sw;            // the image's x87 words
    u32 live_mxcsr;        // the registers' MXCSR (the image keeps the default)
    bool signalled;
  };
  static const trap_case cases[] = {
      // An unmasked invalid operation in the image, none in the registers.
      {X86_TRAP_MF, false, 0x035e, 0x0021, MXCSR_DEFAULT, true},
      // Someone else's unmasked invalid operation in the registers only.
      {X86_TRAP_XF, false, FCW_DEFAULT, 0, 0x1f01, false},
      // The task's own registers: saved into the image, then decoded.
      {X86_TRAP_XF, true, FCW_DEFAULT, 0, 0x1f01, true},
  };
  struct fpu_state *fpu = task_fpu(current_task);
  static u8 saved_image[FPU_IMAGE_MAX];
  memcpy(saved_image, &fpu->image, fpu_kernel_xstate_size);
  bool saved_reload = reload_pending();
  {
    user_task_stand_in stand_in;
    for (const auto &c : cases) {
      if (c.trapnr == X86_TRAP_XF && !have_sse()) continue;
      // Each row starts from the untouched image, since the trap in a row with owned registers
      // saves over it.
      memcpy(&fpu->image, saved_image, fpu_kernel_xstate_size);
      if (fpu_format == FPU_FORMAT_FSAVE) {
        fpu->image.fsave.cwd = 0xffff0000u | c.cw;
        fpu->image.fsave.swd = 0xffff0000u | c.sw;
      } else {
        fpu->image.fxsave.cwd = c.cw;
        fpu->image.fxsave.swd = c.sw;
        fpu->image.fxsave.mxcsr = MXCSR_DEFAULT;
      }
      fpu_fninit_live();
      // Loading an MXCSR with a flag set and its mask clear, such as 0x1f01, raises nothing by
      // itself; the exception waits for an SSE instruction that causes it.
      if (have_sse()) mxcsr_load(c.live_mxcsr);
      // Owned registers make the handler save them into the image first. Otherwise the raised flag
      // tells it that the image is already current and the registers are foreign.
      if (c.registers_owned)
        fpregs_mark_activate();
      else
        set_task_thread_flag(current_task, TIF_NEED_FPU_LOAD);

      struct saved_regs regs = {};
      regs.ip = 0x08048000;
      // The user code segment makes the frame look like a trap from user mode, the path that sends
      // a signal.
      regs.cs = __USER_CS;
      regs.flags = 0x202;
      // A SIGFPE already pending would look like one sent by this trap. It is cleared again
      // afterwards, together with the work flag, so that the test task does not carry a signal
      // onwards.
      current_task->pending_signals &= ~(1ULL << (SIGFPE - 1));
      fpu_math_error_trap(&regs, c.trapnr);
      bool signalled = current_task->pending_signals & (1ULL << (SIGFPE - 1));
      current_task->pending_signals &= ~(1ULL << (SIGFPE - 1));
      clear_task_thread_flag(current_task, TIF_SIGPENDING);
      if (have_sse()) mxcsr_load(MXCSR_DEFAULT);
      fpu_fninit_live();
      if (signalled != c.signalled)
        KT_FAIL(t, "trap %d, registers %s: signalled %d", c.trapnr, c.registers_owned ? "owned" : "foreign",
                signalled);
    }
  }
  memcpy(&fpu->image, saved_image, fpu_kernel_xstate_size);
  if (saved_reload)
    set_task_thread_flag(current_task, TIF_NEED_FPU_LOAD);
  else
    clear_task_thread_flag(current_task, TIF_NEED_FPU_LOAD);
}

// ---- components and lookups ---------------------------------------------------------------

void t_xfeature_queries(struct ktest *t) {
  const char *name = nullptr;
  KT_EXPECT_EQ(t, cpu_has_xfeatures(0x4, &name), (xfeatures_enabled & 0x4) ? 1 : 0);
  KT_EXPECT_STREQ(t, name, "AVX registers");
  // The name belongs to the highest component asked for in these queries, whether or not the
  // answer is yes.
  KT_EXPECT_EQ(t, cpu_has_xfeatures(0x3, &name), xfeatures_enabled ? 1 : 0);
  KT_EXPECT_STREQ(t, name, "SSE registers");
  KT_EXPECT_EQ(t, cpu_has_xfeatures(1ULL << 12, &name), 0);
  KT_EXPECT_STREQ(t, name, "unknown xstate feature");
  // All requested components must be enabled: x87 alone may be present, but bit 8 is not in use,
  // so the answer is 0.
  KT_EXPECT_EQ(t, cpu_has_xfeatures(0x100 | 0x1, &name), 0);
  KT_EXPECT_STREQ(t, name, "Processor Trace (unused)");

  union fpu_image *img = &spare.state.image;
  memset(&spare, 0, sizeof(spare));
  if (fpu_format != FPU_FORMAT_XSAVE) {
    KT_EXPECT_TRUE(t, get_xsave_addr(img, XFEATURE_SSE) == nullptr);
    return;
  }
  // A component in its initial state has no meaningful bytes.
  KT_EXPECT_TRUE(t, get_xsave_addr(img, XFEATURE_SSE) == nullptr);
  // Marks x87 and SSE as present. The x87 part begins the image, and the XMM registers start at
  // byte 160 of the FXSAVE layout.
  img->xsave.header.xfeatures = 0x3;
  KT_EXPECT_TRUE(t, get_xsave_addr(img, XFEATURE_SSE) == (u8 *)img + 160);
  KT_EXPECT_TRUE(t, get_xsave_addr(img, XFEATURE_FP) == (u8 *)img);
  if (xfeatures_enabled & (1ULL << XFEATURE_YMM)) {
    KT_EXPECT_TRUE(t, get_xsave_addr(img, XFEATURE_YMM) == nullptr);
    img->xsave.header.xfeatures |= 1ULL << XFEATURE_YMM;
    KT_EXPECT_TRUE(t, get_xsave_addr(img, XFEATURE_YMM) ==
                          (u8 *)img + xstate_kernel_offsets[XFEATURE_YMM]);
    // 576 is the 512-byte legacy area plus the 64-byte header. 256 is 16 upper halves of 16 bytes,
    // counting the registers that exist only in 64-bit mode.
    KT_EXPECT_EQ(t, xstate_kernel_offsets[XFEATURE_YMM], 576u);
    KT_EXPECT_EQ(t, xstate_sizes[XFEATURE_YMM], 256u);
  }

  // An empty header is valid. The steps below break one rule at a time and undo the previous
  // change first, so each refusal has a single cause: an unknown component, a supervisor one, the
  // compacted format, a reserved word.
  struct xstate_header h = {};
  KT_EXPECT_EQ(t, xstate_header_check(&h), 0);
  h.xfeatures = xfeatures_enabled & XFEATURE_MASK_USER_SUPPORTED;
  KT_EXPECT_EQ(t, xstate_header_check(&h), 0);
  h.xfeatures = 1ULL << 12;
  KT_EXPECT_EQ(t, xstate_header_check(&h), -EINVAL);
  h.xfeatures = XFEATURE_MASK_SUPERVISOR_SUPPORTED;
  KT_EXPECT_EQ(t, xstate_header_check(&h), -EINVAL);
  h.xfeatures = 0;
  h.xcomp_bv = XCOMP_BV_COMPACTED_FORMAT | 3;
  KT_EXPECT_EQ(t, xstate_header_check(&h), -EINVAL);
  h.xcomp_bv = 0;
  h.reserved[5] = 1;
  KT_EXPECT_EQ(t, xstate_header_check(&h), -EINVAL);
}

void t_fill_init_components(struct ktest *t) {
  // XSAVEOPT may skip writing components that are in their initial state, leaving stale bytes in
  // the image; filling them in matters only then.
  if (!boot_cpu_has(X86_FEATURE_XSAVEOPT)) {
    ktest_note("no XSAVEOPT: images are always complete");
    return;
  }
  memset(&spare, 0xaa, sizeof(spare));
  // With no bit set each component counts as skipped, so the 0xaa filler must give way to initial
  // values, up to the last words of the register areas.
  spare.state.image.xsave.header.xfeatures = 0;
  xstate_fill_init_components(&spare.state);
  const struct fxsave_image &fx = spare.state.image.fxsave;
  KT_EXPECT_EQ(t, fx.cwd, (u16)FCW_DEFAULT);
  KT_EXPECT_EQ(t, fx.swd, (u16)0);
  KT_EXPECT_EQ(t, fx.fip, 0u);
  KT_EXPECT_EQ(t, fx.st_space[31], 0u);
  KT_EXPECT_EQ(t, fx.xmm_space[63], 0u);
  KT_EXPECT_EQ(t, fx.mxcsr, 0xaaaaaaaau);   // kept
  if (xfeatures_enabled & (1ULL << XFEATURE_YMM)) {
    const u8 *ymm = (const u8 *)&spare.state.image + xstate_kernel_offsets[XFEATURE_YMM];
    KT_EXPECT_MEMEQ(t, ymm, fpu_init_image.bytes + xstate_kernel_offsets[XFEATURE_YMM],
                    xstate_sizes[XFEATURE_YMM]);
  }
  // A complete image is left alone.
  memset(&spare, 0xaa, sizeof(spare));
  // With every enabled bit set nothing was skipped, so even the filler in the control word must
  // survive.
  spare.state.image.xsave.header.xfeatures = xfeatures_enabled;
  xstate_fill_init_components(&spare.state);
  KT_EXPECT_EQ(t, spare.state.image.fxsave.cwd, (u16)0xaaaa);
}

void t_avx512_status_line(struct ktest *t) {
  char buf[64];
  struct cpuinfo_seq m = {buf, sizeof(buf), 0};
  struct fpu_state *fpu = task_fpu(current_task);
  unsigned long saved = fpu->avx512_last_used;
  if (!boot_cpu_has(X86_FEATURE_AVX512F)) {
    KT_EXPECT_EQ(t, fpu_arch_status_show(&m, current_task), 0);
    KT_EXPECT_EQ(t, m.count, (size_t)0);
    return;
  }
  // The times follow from 10 ms per jiffy: 5 jiffies ago is 50. A last use ahead of now gives a
  // negative difference, which is shown as the largest 32-bit long: 2147483647 * 10 = 21474836470.
  // A stored 0 means no use yet and prints -1.
  static const struct {
    long offset;   // last use relative to now; 0: never
    const char *text;
  } cases[] = {
      {0, "AVX512_elapsed_ms:\t-1\n"},
      {-5, "AVX512_elapsed_ms:\t50\n"},
      {10, "AVX512_elapsed_ms:\t21474836470\n"},
  };
  for (const auto &c : cases) {
    fpu->avx512_last_used = c.offset ? jiffies + c.offset : 0;
    m.count = 0;
    fpu_arch_status_show(&m, current_task);
    // The buffer is terminated here at the recorded count, so text left from a longer earlier row
    // is cut off.
    buf[m.count] = '\0';
    KT_EXPECT_STREQ(t, buf, c.text);
  }
  fpu->avx512_last_used = saved;
}

void t_fdiv_check(struct ktest *t) {
  fpu_check_fdiv();
  KT_EXPECT_FALSE(t, boot_cpu_has_bug(X86_BUG_FDIV));
}

// What modules reach of the FPU code.
void t_exports(struct ktest *t) {
  static const struct ktest_export exports[] = {
      KTEST_EXPORT(irq_fpu_usable),         KTEST_EXPORT(kernel_fpu_begin_mask),
      KTEST_EXPORT(kernel_fpu_end),         KTEST_EXPORT(copy_fpregs_to_fpstate),
      KTEST_EXPORT(fpregs_mark_activate),   KTEST_EXPORT(fpstate_init),
      KTEST_EXPORT(switch_fpu_return),      KTEST_EXPORT(cpu_has_xfeatures),
      KTEST_EXPORT(get_xsave_addr),         KTEST_EXPORT(fpu_kernel_xstate_size),
  };
  ktest_expect_exported(t, exports);
}

// The cases share the spare state, the patterns and the capture buffer, but each writes what it
// later reads, so they do not depend on this order.
const struct ktest_case fpu_cases[] = {
    KTEST_CASE(t_boot_format),
    KTEST_CASE(t_format_lines),
    KTEST_CASE(t_initial_image),
    KTEST_CASE(t_kernel_section_preserves_registers),
    KTEST_CASE(t_save_current_keeps_registers),
    KTEST_CASE(t_fork_copy),
    KTEST_CASE(t_switch_saves_and_reloads),
    KTEST_CASE(t_resets),
    KTEST_CASE(t_irq_fpu_usable),
    KTEST_CASE(t_math_error_codes),
    KTEST_CASE(t_math_trap_decodes_the_saved_image),
    KTEST_CASE(t_xfeature_queries),
    KTEST_CASE(t_fill_init_components),
    KTEST_CASE(t_avx512_status_line),
    KTEST_CASE(t_fdiv_check),
    KTEST_CASE(t_exports),
};

} // namespace

KTEST_SUITE_CONFIGURED(fpu, fpu_cases);
KTEST_CONFIG(fpu, "qemu32", "-cpu qemu32", "");
KTEST_CONFIG(fpu, "pentium3", "-cpu pentium3", "");
KTEST_CONFIG(fpu, "athlon", "-cpu athlon", "");
KTEST_CONFIG(fpu, "max", "-cpu max", "");
// This processor has FXSR, so only the boot option leads to the FSAVE branches; it takes SSE away
// as well.
KTEST_CONFIG(fpu, "fsave", "-cpu pentium3", "nofxsr");
// CPUID still offers XSAVE here, so this run checks that the option alone makes the kernel fall
// back to FXSAVE and leave AVX off.
KTEST_CONFIG(fpu, "noxsave", "-cpu max", "noxsave");
