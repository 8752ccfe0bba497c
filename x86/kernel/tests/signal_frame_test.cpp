// Tests of signal frames: handlers run by user code on test pages, with
// plain and real-time frames returning through the frames' own return code
// (the case task has no shared image), the layout the handler sees, the
// registers and x87 control word after return, a broken FPU descriptor,
// the context restore rules, and a bad frame at signal return.
#include "nolvo/kernel.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/gfp.h"
#include "nolvo/mm_types.h"
#include "nolvo/ktest.h"
#include "nolvo/ktest_capture.h"
#include "nolvo/ktest_usermem.h"
#include "nolvo/sched.h"
#include "nolvo/signal.h"
#include "nolvo/string.h"
#include "nolvo/x86/cpufeature.h"
#include "nolvo/x86/fpu.h"
#include "nolvo/x86/fpu_signal.h"
#include "nolvo/x86/ptrace.h"
#include "nolvo/x86/segment.h"
#include "nolvo/x86/signal_frame.h"
#include "nolvo/x86/traps.h"
#include "../../../kernel/tasks/tests/task_test_util.h"

extern "C" long sys_rt_sigreturn(struct saved_regs *regs);

namespace {

constexpr unsigned long U = 0x10000000UL;  // code
constexpr unsigned long D = U + 0x1000;    // data
constexpr unsigned long STACK_TOP = U + 0x4000 - 16;
constexpr unsigned long HANDLER = U + 0x800;

struct user_code {
  u8 bytes[512];
  unsigned int n = 0;
  template <typename... B> void put(B... b) { ((bytes[n++] = (u8)b), ...); }
  void put32(u32 v) { put(v, v >> 8, v >> 16, v >> 24); }
  void modrm_abs(u8 op, u8 modrm, u32 addr) {  // op reg/mem, [addr]
    put(op, modrm);
    put32(addr);
  }
};

// Data words the code fills.
enum : u32 {
  H_ESP = 0, H_EAX = 4, H_EDX = 8, H_ECX = 12, H_FCW = 16, H_NEW_FCW = 20, M_FCW_SET = 24,
  M_EAX = 32, M_ESI = 36, M_EDI = 40, M_EBP = 44, M_EBX = 48, M_FCW = 52, M_ESP = 56,
};

// The handler: records its entry registers and x87 control word, loads
// another control word and other register values, optionally breaks the
// FPU descriptor's magic1, and returns.
void handler_code(user_code &c, bool rt, bool break_magic) {
  c.modrm_abs(0x89, 0x25, D + H_ESP);  // mov %esp, D
  c.put(0xa3);                         // mov %eax, D+4
  c.put32(D + H_EAX);
  c.modrm_abs(0x89, 0x15, D + H_EDX);
  c.modrm_abs(0x89, 0x0d, D + H_ECX);
  c.modrm_abs(0xd9, 0x3d, D + H_FCW);      // fnstcw
  c.modrm_abs(0xd9, 0x2d, D + H_NEW_FCW);  // fldcw
  if (break_magic) {
    // mov fpstate(%esp), %eax; movl $0, 112 + 464(%eax)
    u32 fp = rt ? RT_SIGFRAME_OFF_CONTEXT + 76 : 8 + 76;
    c.put(0x8b, 0x84, 0x24);
    c.put32(fp);
    c.put(0xc7, 0x80);
    c.put32(FPU_LEGACY_HEADER_SIZE + 464);
    c.put32(0);
  }
  c.put(0xbe);
  c.put32(0x11111111);  // esi
  c.put(0xbf);
  c.put32(0x22222222);  // edi
  c.put(0xbd);
  c.put32(0x33333333);  // ebp
  c.put(0xbb);
  c.put32(0x44444444);  // ebx
  c.put(0xc3);
}

// The main code: sets a control word and registers, sends itself SIGUSR1
// with kill, then records what it finds after the handler.
void main_code(user_code &c) {
  // A first call: the test's drop to user mode skips the FPU load of the
  // way out, which this call's return makes.
  c.put(0xb8);
  c.put32(20);
  c.put(0xcd, 0x80);
  c.modrm_abs(0xd9, 0x2d, D + M_FCW_SET);
  c.put(0xbe);
  c.put32(0x5a5a5a5a);
  c.put(0xbf);
  c.put32(0x6b6b6b6b);
  c.put(0xbd);
  c.put32(0x7c7c7c7c);
  c.put(0xb8);
  c.put32(20);  // getpid
  c.put(0xcd, 0x80);
  c.put(0x89, 0xc3);  // mov %eax, %ebx
  c.put(0xb9);
  c.put32(SIGUSR1);
  c.put(0xb8);
  c.put32(37);  // kill
  c.put(0xcd, 0x80);
  c.put(0xa3);
  c.put32(D + M_EAX);
  c.modrm_abs(0x89, 0x35, D + M_ESI);
  c.modrm_abs(0x89, 0x3d, D + M_EDI);
  c.modrm_abs(0x89, 0x2d, D + M_EBP);
  c.modrm_abs(0x89, 0x1d, D + M_EBX);
  c.modrm_abs(0xd9, 0x3d, D + M_FCW);
  c.modrm_abs(0x89, 0x25, D + M_ESP);
  c.put(0x0f, 0x0b);
}

struct signal_run {
  bool back;
  struct ktest_trap_info info;
};

// Runs the code with the handler installed for SIGUSR1 (flags), in the
// window w; the action is put back afterwards.
signal_run run_with_handler(ktest_user_window &w, unsigned long flags, bool break_magic) {
  u8 *k = &w.obj<u8>(0);
  memset(k, 0, 0x4000);
  user_code m, h;
  main_code(m);
  handler_code(h, flags & SA_SIGINFO, break_magic);
  memcpy(k, m.bytes, m.n);
  memcpy(k + (HANDLER - U), h.bytes, h.n);
  w.obj<u16>(0x1000 + H_NEW_FCW) = 0x0b7f;
  w.obj<u16>(0x1000 + M_FCW_SET) = 0x077f;
  struct sigaction_entry act = {(void *)HANDLER, flags, nullptr, 0}, old;
  signal_action_change(SIGUSR1, &act, &old);
  signal_run r;
  r.back = ktest_user_run(U, STACK_TOP, nullptr, &r.info);
  signal_action_change(SIGUSR1, &old, nullptr);
  return r;
}

} // namespace

// A handler gets its frame below the stack and the FPU area with (sp + 4)
// 16-byte aligned, the registers the frame kind gives it and the initial
// x87 state; after its return through the frame's own code the interrupted
// code has its registers, its system-call result and its control word.
static void t_handler_round_trip(struct ktest *t) {
  static const struct {
    const char *name;
    unsigned long flags;
    bool break_magic;
  } cases[] = {
      {"plain", 0, false},
      {"real-time", SA_SIGINFO, false},
      {"real-time, magic1 broken", SA_SIGINFO, true},
      {"plain, magic1 broken", 0, true},
  };
  ktest_user_window w(t, U, 4);
  if (!w) return;
  for (const auto &c : cases) {
    if (c.break_magic && fpu_format != FPU_FORMAT_XSAVE) continue;
    ktest_note("%s", c.name);
    signal_run r = run_with_handler(w, c.flags, c.break_magic);
    KT_ASSERT_TRUE(t, r.back);
    KT_EXPECT_EQ(t, r.info.vector, X86_TRAP_UD);
    auto word = [&](u32 off) { return w.obj<u32>(0x1000 + off); };
    unsigned long frame = word(H_ESP);
    KT_EXPECT_EQ(t, (frame + 4) % 16, 0UL);
    KT_EXPECT_TRUE(t, frame > U + 0x2000 && frame < STACK_TOP - (c.flags ? 268 : 732));
    KT_EXPECT_EQ(t, word(H_EAX), (u32)SIGUSR1);
    KT_EXPECT_EQ(t, w.obj<u16>(0x1000 + H_FCW), (u16)FCW_DEFAULT);
    u8 *f = &w.obj<u8>(frame - U);
    KT_EXPECT_EQ(t, *(u32 *)(f + 4), (u32)SIGUSR1);
    if (c.flags & SA_SIGINFO) {
      auto *rf = (struct rt_sigframe_32 *)f;
      KT_EXPECT_EQ(t, word(H_EDX), (u32)(frame + 16));
      KT_EXPECT_EQ(t, word(H_ECX), (u32)(frame + 144));
      KT_EXPECT_TRUE(t, rf->pinfo == frame + 16 && rf->puc == frame + 144);
      KT_EXPECT_EQ(t, rf->pretcode, (u32)(frame + 260));  // no image: the frame's own code
      KT_EXPECT_EQ(t, rf->uc.uc_flags, fpu_format == FPU_FORMAT_XSAVE ? (u32)UC_FP_XSTATE : 0u);
      KT_EXPECT_EQ(t, *(s32 *)rf->info, SIGUSR1);
      KT_EXPECT_MEMEQ(t, rf->retcode, "\xb8\xad\x00\x00\x00\xcd\x80", 7);
      KT_EXPECT_EQ(t, rf->uc.uc_mcontext.cs, (u32)__USER_CS);
      KT_EXPECT_EQ(t, rf->uc.uc_mcontext.esp, (u32)STACK_TOP);
      KT_EXPECT_TRUE(t, rf->uc.uc_mcontext.fpstate > frame + 268 && !((rf->uc.uc_mcontext.fpstate + FPU_LEGACY_HEADER_SIZE) & 63));
    } else {
      auto *pf = (struct sigframe_32 *)f;
      KT_EXPECT_TRUE(t, word(H_EDX) == 0 && word(H_ECX) == 0);
      KT_EXPECT_EQ(t, pf->pretcode, (u32)(frame + 724));
      KT_EXPECT_MEMEQ(t, pf->retcode, "\x58\xb8\x77\x00\x00\x00\xcd\x80", 8);
      KT_EXPECT_EQ(t, pf->sc.eax, 0u);  // kill's result
      KT_EXPECT_TRUE(t, pf->sc.esi == 0x5a5a5a5a && pf->sc.esp == STACK_TOP && pf->sc.cs == __USER_CS);
      KT_EXPECT_TRUE(t, pf->sc.fpstate > frame + 732);
      // The legacy header and the FXSAVE image both carry the control word.
      const u8 *fp = &w.obj<u8>(pf->sc.fpstate - U);
      KT_EXPECT_EQ(t, *(const u32 *)fp, 0xffff077fu);
      if (boot_cpu_has(X86_FEATURE_FXSR)) KT_EXPECT_EQ(t, *(const u16 *)(fp + FPU_LEGACY_HEADER_SIZE), (u16)0x077f);
    }
    KT_EXPECT_EQ(t, word(M_EAX), 0u);
    KT_EXPECT_EQ(t, word(M_ESI), 0x5a5a5a5au);
    KT_EXPECT_EQ(t, word(M_EDI), 0x6b6b6b6bu);
    KT_EXPECT_EQ(t, word(M_EBP), 0x7c7c7c7cu);
    KT_EXPECT_EQ(t, word(M_EBX), (u32)task_tgid_vnr(current_task));
    KT_EXPECT_EQ(t, word(M_ESP), (u32)STACK_TOP);
    KT_EXPECT_EQ(t, w.obj<u16>(0x1000 + M_FCW), (u16)0x077f);
    if (t->failures) return;
  }
}

// The restore keeps privilege: CS and SS get RPL 3, only the arithmetic,
// trap, direction, resume and alignment flags come from the context (not
// IOPL, IF or VM); the result is never an interrupted call and a later
// restart-block result becomes -EINTR.
static void t_context_restore_rules(struct ktest *t) {
  ktest_user_window w(t, U, 1);
  if (!w) return;
  ktest_user_stand_in user;
  auto &sc = w.obj<struct sigcontext_32>(0x100);
  memset(&sc, 0, sizeof(sc));
  sc.cs = __KERNEL_CS;
  sc.ss = __KERNEL_DS;
  sc.ds = sc.es = __USER_DS;
  sc.eflags = 0xffffffffu;
  sc.eip = 0x08048000;
  sc.esp = 0x0bf00000;
  sc.eax = 42;
  struct saved_regs regs = {};
  regs.flags = 0x202;
  regs.orig_ax = 20;
  current_task->restart.fn = [](struct restart_record *) { return 0L; };
  KT_EXPECT_EQ(t, x86_restore_sigcontext(&regs, w.user_addr(&sc)), 0);
  KT_EXPECT_EQ(t, regs.cs, (unsigned long)(__KERNEL_CS | 3));
  KT_EXPECT_EQ(t, regs.ss, (unsigned long)(__KERNEL_DS | 3));
  KT_EXPECT_EQ(t, regs.flags, 0x202UL | 0x50dd5UL);
  KT_EXPECT_EQ(t, regs.flags & 0x3000, 0UL);  // IOPL
  KT_EXPECT_TRUE(t, regs.ip == 0x08048000 && regs.sp == 0x0bf00000 && regs.ax == 42);
  KT_EXPECT_EQ(t, (long)regs.orig_ax, -1L);
  KT_EXPECT_TRUE(t, current_task->restart.fn == nullptr);
  sc.eflags = 0;
  regs.flags = 0x246 | X86_EFLAGS_TF;
  KT_EXPECT_EQ(t, x86_restore_sigcontext(&regs, w.user_addr(&sc)), 0);
  KT_EXPECT_EQ(t, regs.flags, 0x202UL);  // IF kept, the context's zero flags taken
  KT_EXPECT_EQ(t, x86_restore_sigcontext(&regs, (const struct sigcontext_32 *)(U + 0x1000)), -EFAULT);
}

namespace {
struct bad_frame_run {
  long result;
  bool segv;
  ktest_capture_buffer<1024> cap;
} bad;

int bad_frame_body(void *) {
  struct saved_regs regs = {};
  regs.sp = U + 0x100000;  // nothing mapped there
  regs.ip = 0x08048123;
  regs.orig_ax = 173;
  regs.cs = __USER_CS;
  bad.cap.start();
  bad.result = sys_rt_sigreturn(&regs);
  bad.cap.stop();
  bad.segv = current_task->private_pending.signal & (1ULL << (SIGSEGV - 1));
  do_exit(0);
}
} // namespace

// A frame that cannot be read: the call returns 0, reports the frame and
// forces SIGSEGV.
static void t_bad_frame_at_rt_sigreturn(struct ktest *t) {
  bad.result = -1;
  bad.segv = false;
  struct task_struct *p = task_test::build(0, bad_frame_body, nullptr);
  KT_ASSERT_TRUE(t, !IS_ERR(p));
  task_test::start_to_status(p);
  task_ref_put(p);
  KT_EXPECT_EQ(t, bad.result, 0L);
  KT_EXPECT_TRUE(t, bad.segv);
  KT_EXPECT_TRUE(t, bad.cap.has("bad frame in rt_sigreturn frame:"));
  KT_EXPECT_TRUE(t, bad.cap.has(" ip:8048123 sp:10100000 orax:ad"));
}

// The tag rebuild of the legacy environment: empty 3, zero 1, special 2,
// valid 0, by physical register with TOP applied; the upper halves 0xffff.
static void t_legacy_tags(struct ktest *t) {
  struct fxsave_image fx = {};
  fx.cwd = 0x37f;
  fx.swd = 6 << 11;  // TOP = 6: ST(i) is physical register (i + 6) & 7
  fx.twd = 0xff & ~(1u << 0);  // physical 0 empty
  fx.fop = 0x1d9;
  fx.fcs = 0x12345673;
  auto st = [&](int i) { return (u8 *)fx.st_space + 16 * i; };
  // physical 1 = ST(3): zero; 2 = ST(4): valid (bit 63 set);
  // 3 = ST(5): exponent 0x7fff; 4 = ST(6): denormal; 5 = ST(7): unnormal.
  st(4)[7] = 0x80;
  st(4)[8] = 0xff;
  st(4)[9] = 0x3f;
  st(5)[8] = 0xff;
  st(5)[9] = 0x7f;
  st(6)[0] = 1;
  st(7)[8] = 0x01;
  // physical 6 = ST(0), 7 = ST(1): valid numbers
  st(0)[7] = st(1)[7] = 0x80;
  st(0)[8] = st(1)[8] = 0x01;
  struct fpu_legacy_env env;
  fpu_fxsave_image_to_legacy(&env, &fx);
  const u32 want_tags = 3 | 1 << 2 | 0 << 4 | 2 << 6 | 2 << 8 | 2 << 10 | 0 << 12 | 0 << 14;
  KT_EXPECT_EQ(t, env.twd, 0xffff0000u | want_tags);
  KT_EXPECT_EQ(t, env.cwd, 0xffff037fu);
  KT_EXPECT_EQ(t, env.swd, 0xffff0000u | (6u << 11));
  KT_EXPECT_EQ(t, env.fcs, 0x5673u | (0x1d9u << 16));
  KT_EXPECT_MEMEQ(t, env.st + 40, st(4), 10);
  // Back: the abridged tag has a bit for every non-empty register.
  struct fxsave_image back = {};
  fpu_legacy_to_fxsave(&back, &env);
  KT_EXPECT_EQ(t, back.twd, (u8)0xfe);
  KT_EXPECT_TRUE(t, back.fop == 0x1d9 && back.fcs == 0x5673 && back.cwd == 0x37f);
  KT_EXPECT_MEMEQ(t, back.st_space, fx.st_space, sizeof(fx.st_space));
}

// The FPU register sets of a stopped task (a child not yet started).
static void t_register_sets(struct ktest *t) {
  if (!boot_cpu_has(X86_FEATURE_FXSR)) return;
  struct task_struct *p = task_test::build_plain(0);
  KT_ASSERT_TRUE(t, !IS_ERR(p));
  union fpu_image *img = &task_fpu(p)->image;
  const bool xsave = fpu_format == FPU_FORMAT_XSAVE;
  img->fxsave.cwd = 0x027f;
  img->fxsave.swd = 0;
  img->fxsave.twd = 0;
  if (xsave) img->xsave.header.xfeatures |= XFEATURE_MASK_FPSSE;
  // FP get: the 108-byte environment, upper halves set, empty tags 3.
  struct fpu_legacy_env env;
  u8 big[200];
  KT_EXPECT_EQ(t, fpu_regset_fp_get(p, &env, sizeof(env)), 0L);
  KT_EXPECT_TRUE(t, env.cwd == 0xffff027f && env.swd == 0xffff0000 && env.twd == 0xffffffff);
  KT_EXPECT_EQ(t, fpu_regset_fp_get(p, big, sizeof(big)), (long)(sizeof(big) - sizeof(env)));
  KT_EXPECT_MEMEQ(t, big, &env, sizeof(env));
  memset(big, 0xee, sizeof(big));
  KT_EXPECT_EQ(t, fpu_regset_fp_get(p, big, 10), 0L);
  KT_EXPECT_TRUE(t, !memcmp(big, &env, 10) && big[10] == 0xee);
  // FP set: the whole environment, then one field.
  env.cwd = 0x0b7f;
  env.twd = 0xfffc;  // register 0 valid, the others empty
  if (xsave) img->xsave.header.xfeatures &= ~1ULL;
  KT_EXPECT_EQ(t, fpu_regset_fp_set(p, 0, sizeof(env), &env, nullptr), 0);
  KT_EXPECT_TRUE(t, img->fxsave.cwd == 0x0b7f && img->fxsave.twd == 0x01);
  if (xsave) KT_EXPECT_TRUE(t, img->xsave.header.xfeatures & 1);
  u32 swd = 0x3800;
  KT_EXPECT_EQ(t, fpu_regset_fp_set(p, 4, 4, &swd, nullptr), 0);
  KT_EXPECT_TRUE(t, img->fxsave.swd == 0x3800 && img->fxsave.cwd == 0x0b7f);
  // FXSAVE set: MXCSR is masked with the valid bits.
  u32 mxcsr = 0xffffffff;
  KT_EXPECT_EQ(t, fpu_regset_xfp_set(p, 24, 4, &mxcsr, nullptr), 0);
  KT_EXPECT_EQ(t, img->fxsave.mxcsr, mxcsr_valid_mask);
  if (xsave) {
    // XSAVE: the software bytes carry the enabled user features; a write
    // must cover the whole image, and a bad header leaves the initial state.
    u8 *buf = (u8 *)__get_free_page(GFP_KERNEL);
    KT_ASSERT_TRUE(t, buf);
    KT_EXPECT_EQ(t, fpu_regset_xstate_get(p, buf, fpu_user_state_size), 0L);
    u64 sw;
    memcpy(&sw, buf + 464, 8);
    KT_EXPECT_EQ(t, sw, xfeatures_enabled & XFEATURE_MASK_USER_SUPPORTED);
    KT_EXPECT_EQ(t, fpu_regset_xstate_set(p, 0, fpu_user_state_size - 1, buf, nullptr), -EFAULT);
    KT_EXPECT_EQ(t, fpu_regset_xstate_set(p, 0, fpu_user_state_size, buf, nullptr), 0);
    KT_EXPECT_EQ(t, img->fxsave.cwd, (u16)0x0b7f);
    buf[512 + 16] = 1;  // a reserved header byte
    KT_EXPECT_EQ(t, fpu_regset_xstate_set(p, 0, fpu_user_state_size, buf, nullptr), -EINVAL);
    KT_EXPECT_EQ(t, img->fxsave.cwd, (u16)FCW_DEFAULT);
    free_page((unsigned long)buf);
  } else {
    KT_EXPECT_EQ(t, fpu_regset_xstate_get(p, big, sizeof(big)), (long)-ENODEV);
  }
  task_test::start_to_status(p);
  task_ref_put(p);
}

static const struct ktest_case signal_frame_cases[] = {
    KTEST_CASE(t_register_sets),
    KTEST_CASE(t_handler_round_trip),
    KTEST_CASE(t_context_restore_rules),
    KTEST_CASE(t_bad_frame_at_rt_sigreturn),
    KTEST_CASE(t_legacy_tags),
};
KTEST_SUITE(signal_frame, signal_frame_cases);
KTEST_CONFIG(signal_frame, "max", "-cpu max", "");
