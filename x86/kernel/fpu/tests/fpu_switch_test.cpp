// Tests of per-task FPU state across real task switches: two tasks that
// stand in for user tasks keep distinct x87, SSE and AVX register values
// while they take turns (with and without kernel FPU sections of another
// task in between), a new task starts with its creator's state, and the
// task record is sized for the image the boot set-up chose.
#include "nolvo/kernel.h"
#include "nolvo/ktest.h"
#include "nolvo/ktest_usermem.h"
#include "nolvo/sched.h"
#include "nolvo/slab.h"
#include "nolvo/sched/task.h"
#include "nolvo/x86/cpufeature.h"
#include "nolvo/x86/fpu.h"
#include "nolvo/x86/ptrace.h"
#include "nolvo/x86/segment.h"
#include "nolvo/x86/traps.h"
#include "../../../../kernel/tasks/tests/task_test_util.h"

namespace {

using task_test::build;
using task_test::wait_dead;

bool have_sse() { return boot_cpu_has(X86_FEATURE_SSE); }
bool have_avx() { return cpu_has_xfeatures(1ULL << XFEATURE_YMM, nullptr); }

// ---- one task's register values ------------------------------------------------------

struct reg_values {
  u64 x87[3];  // pushed in this order
  u16 fcw;
  u32 mxcsr;
  u32 ymm[64];  // YMM0-7; without AVX only the low 16 bytes of each (the XMM part) are used
};

// What differs between two sets of values, as a bit mask.
enum : unsigned int {
  BAD_X87 = 1,
  BAD_FCW = 2,
  BAD_XMM = 4,
  BAD_MXCSR = 8,
  BAD_YMM = 16,
};

void make_values(struct reg_values *v, u32 seed) {
  for (int i = 0; i < 3; i++) v->x87[i] = 0x4000000000000000ULL | ((u64)seed << 32) | (u64)(i * 0x1111u + seed);
  v->fcw = seed & 1 ? 0x027f : 0x0a7f;       // double precision, nearest or upward rounding, all exceptions masked
  v->mxcsr = 0x1f80 | ((seed & 3) << 13);    // a rounding mode of its own
  for (u32 i = 0; i < 64; i++) v->ymm[i] = (seed << 24) ^ (i * 0x01030507u);
}

void xmm_of(const struct reg_values *v, u32 *xmm) {
  for (int i = 0; i < 32; i++) xmm[i] = v->ymm[(i / 4) * 8 + i % 4];
}

void values_load(const struct reg_values *v) {
  __asm__ __volatile__("fninit\n\tfldcw %0\n\tfldl %1\n\tfldl %2\n\tfldl %3" ::"m"(v->fcw), "m"(v->x87[0]),
                       "m"(v->x87[1]), "m"(v->x87[2])
                       : "memory");
  if (have_avx()) {
    __asm__ __volatile__(
        "vmovdqu 0(%0), %%ymm0\n\tvmovdqu 32(%0), %%ymm1\n\tvmovdqu 64(%0), %%ymm2\n\t"
        "vmovdqu 96(%0), %%ymm3\n\tvmovdqu 128(%0), %%ymm4\n\tvmovdqu 160(%0), %%ymm5\n\t"
        "vmovdqu 192(%0), %%ymm6\n\tvmovdqu 224(%0), %%ymm7" ::"r"(v->ymm)
        : "memory");
  } else if (have_sse()) {
    u32 xmm[32];
    xmm_of(v, xmm);
    __asm__ __volatile__(
        "movups 0(%0), %%xmm0\n\tmovups 16(%0), %%xmm1\n\tmovups 32(%0), %%xmm2\n\t"
        "movups 48(%0), %%xmm3\n\tmovups 64(%0), %%xmm4\n\tmovups 80(%0), %%xmm5\n\t"
        "movups 96(%0), %%xmm6\n\tmovups 112(%0), %%xmm7" ::"r"(xmm)
        : "memory");
  }
  if (have_sse()) __asm__ __volatile__("ldmxcsr %0" ::"m"(v->mxcsr));
}

// Reads the registers back (popping the x87 stack) and compares.
unsigned int values_check(const struct reg_values *v) {
  unsigned int bad = 0;
  u32 ymm[64], xmm[32], want[32];
  if (have_avx())
    __asm__ __volatile__(
        "vmovdqu %%ymm0, 0(%0)\n\tvmovdqu %%ymm1, 32(%0)\n\tvmovdqu %%ymm2, 64(%0)\n\t"
        "vmovdqu %%ymm3, 96(%0)\n\tvmovdqu %%ymm4, 128(%0)\n\tvmovdqu %%ymm5, 160(%0)\n\t"
        "vmovdqu %%ymm6, 192(%0)\n\tvmovdqu %%ymm7, 224(%0)" ::"r"(ymm)
        : "memory");
  if (have_sse()) {
    __asm__ __volatile__(
        "movups %%xmm0, 0(%0)\n\tmovups %%xmm1, 16(%0)\n\tmovups %%xmm2, 32(%0)\n\t"
        "movups %%xmm3, 48(%0)\n\tmovups %%xmm4, 64(%0)\n\tmovups %%xmm5, 80(%0)\n\t"
        "movups %%xmm6, 96(%0)\n\tmovups %%xmm7, 112(%0)" ::"r"(xmm)
        : "memory");
    u32 mxcsr;
    __asm__ __volatile__("stmxcsr %0" : "=m"(mxcsr));
    xmm_of(v, want);
    if (memcmp(xmm, want, sizeof(xmm))) bad |= BAD_XMM;
    if (mxcsr != v->mxcsr) bad |= BAD_MXCSR;
  }
  if (have_avx() && memcmp(ymm, v->ymm, sizeof(ymm))) bad |= BAD_YMM;
  u64 st[3];
  u16 cw;
  __asm__ __volatile__("fnstcw %0\n\tfstpl %1\n\tfstpl %2\n\tfstpl %3"
                       : "=m"(cw), "=m"(st[0]), "=m"(st[1]), "=m"(st[2])::"memory");
  if (cw != v->fcw) bad |= BAD_FCW;
  for (int i = 0; i < 3; i++)
    if (st[i] != v->x87[2 - i]) bad |= BAD_X87;
  return bad;
}

void clobber_registers() {
  struct reg_values zero = {};
  zero.fcw = FCW_DEFAULT;
  zero.mxcsr = MXCSR_DEFAULT;
  values_load(&zero);
}

u16 image_fcw(const union fpu_image *img) {
  return fpu_format == FPU_FORMAT_FSAVE ? (u16)img->fsave.cwd : img->fxsave.cwd;
}

// The way back to user mode, over a user-mode frame: the return-to-user
// work reloads the task's registers when others took their place.
void return_to_user() {
  struct saved_regs frame = {};
  frame.cs = __USER_CS;
  frame.ss = __USER_DS;
  frame.flags = X86_EFLAGS_IF_MASK | 0x2;
  local_irq_disable();
  user_return_prepare(&frame);
  local_irq_enable();
}

// ---- two tasks taking turns --------------------------------------------------------------

constexpr int switch_rounds = 200;

struct worker {
  int id;
  struct reg_values values;
  int rounds;
  int interleaved;        // turns after which the other worker had run
  unsigned int bad;       // BAD_* seen in any turn
  int bad_turns;
};
struct worker workers[2];
volatile int last_worker = -1;
volatile int workers_left;

int worker_body(void *arg) {
  auto *w = (struct worker *)arg;
  {
    ktest_user_stand_in user;  // its registers are a user task's, which the switch saves
    values_load(&w->values);
    fpregs_mark_activate();  // the registers hold this task's user state
    for (int i = 0; i < switch_rounds; i++) {
      last_worker = w->id;
      // The turn goes to the peers until the other worker has run (or ended).
      do yield();
      while (last_worker == w->id && workers_left == 2);
      return_to_user();
      if (last_worker != w->id) w->interleaved++;
      unsigned int bad = values_check(&w->values);
      if (bad) {
        w->bad |= bad;
        w->bad_turns++;
      }
      values_load(&w->values);  // the check popped the x87 stack
      w->rounds++;
    }
  }
  workers_left--;
  do_exit(0);
}

void t_two_tasks_keep_their_registers(struct ktest *t) {
  static const struct {
    const char *name;
    bool kernel_sections;  // the test task runs kernel FPU sections between the turns
  } cases[] = {
      {"plain turns", false},
      {"kernel FPU sections in between", true},
  };
  for (const auto &c : cases) {
    struct task_struct *p[2];
    workers_left = 2;
    last_worker = -1;
    for (int i = 0; i < 2; i++) {
      workers[i] = {};
      workers[i].id = i;
      make_values(&workers[i].values, 0x11u * (i + 1) + (c.kernel_sections ? 4 : 0));
      p[i] = build(0, worker_body, &workers[i]);
      KT_ASSERT_TRUE(t, !IS_ERR(p[i]));
      task_ref_get(p[i]);
    }
    for (auto q : p) sched_start_new_task(q);
    while (workers_left) {
      if (c.kernel_sections) {
        kernel_fpu_begin();
        clobber_registers();
        kernel_fpu_end();
      }
      schedule();
    }
    for (auto q : p) {
      wait_dead(q);
      // Exit let go of the registers: nothing points into the record once it is freed.
      KT_EXPECT_TRUE(t, fpregs_owner != task_fpu(q));
      task_ref_put(q);
    }
    for (const auto &w : workers) {
      KT_EXPECT_EQ(t, w.rounds, switch_rounds);
      if (w.bad) KT_FAIL(t, "%s: worker %d lost registers (mask 0x%x) in %d turns", c.name, w.id, w.bad, w.bad_turns);
      // The two really alternated on the processor.
      KT_EXPECT_GE(t, w.interleaved, switch_rounds / 2);
    }
  }
  fpregs_owner = nullptr;
}

// ---- fork ---------------------------------------------------------------------------------

struct child_report {
  const struct reg_values *expect;
  bool ran;
  unsigned int bad;
};

int fork_child_body(void *arg) {
  auto *r = (struct child_report *)arg;
  {
    ktest_user_stand_in user;  // its registers are a user task's, which the switch saves
    return_to_user();
    r->bad = values_check(r->expect);
    r->ran = true;
  }
  do_exit(0);
}

// The child's state is the creator's, whether the creator's registers were
// live or its state was saved and its registers since used by others.
void t_fork_copies_creator_state(struct ktest *t) {
  static const struct {
    const char *name;
    bool saved;
  } cases[] = {
      {"live registers", false},
      {"saved image", true},
  };
  static struct reg_values parent;
  static struct child_report report;
  struct task_struct *cur = current_task;
  for (const auto &c : cases) {
    make_values(&parent, c.saved ? 0x5a : 0x33);
    {
      ktest_user_stand_in user;  // its registers are a user task's, which the switch saves
      values_load(&parent);
      fpregs_mark_activate();
      if (c.saved) {
        fpu_save_current(task_fpu(cur));
        set_task_thread_flag(cur, TIF_NEED_FPU_LOAD);
        clobber_registers();
      }
    }
    report = {&parent, false, ~0u};
    struct task_struct *p = build(0, fork_child_body, &report);
    KT_ASSERT_TRUE(t, !IS_ERR(p));
    struct fpu_state *fpu = task_fpu(p);
    KT_EXPECT_TRUE(t, fpu != task_fpu(cur));
    KT_EXPECT_EQ(t, fpu->loaded_cpu, -1);
    KT_EXPECT_TRUE(t, test_task_thread_flag(p, TIF_NEED_FPU_LOAD));
    KT_EXPECT_EQ(t, image_fcw(&fpu->image), parent.fcw);
    if (!c.saved) {
      // The copy left the creator's registers as they were (FNSAVE wipes them: they are reloaded).
      unsigned int bad = values_check(&parent);
      if (bad) KT_FAIL(t, "%s: creator lost registers (mask 0x%x)", c.name, bad);
      clobber_registers();
    }
    fpregs_owner = nullptr;  // somebody else used the registers
    task_ref_get(p);
    sched_start_new_task(p);
    wait_dead(p);
    task_ref_put(p);
    KT_EXPECT_TRUE(t, report.ran);
    if (report.bad) KT_FAIL(t, "%s: child's registers differ (mask 0x%x)", c.name, report.bad);
  }
  fpregs_owner = nullptr;
}

// ---- record size -------------------------------------------------------------------------

void t_record_holds_the_image(struct ktest *t) {
  const size_t image_offset = __builtin_offsetof(struct task_struct, thread.fpu_area.image);
  KT_EXPECT_EQ(t, image_offset % 64, (size_t)0);
  KT_EXPECT_EQ(t, (size_t)x86_task_struct_size, image_offset + fpu_kernel_xstate_size);
  KT_EXPECT_LE(t, (size_t)x86_task_struct_size, sizeof(struct task_struct));
  struct task_struct *p = build(0);
  KT_ASSERT_TRUE(t, !IS_ERR(p));
  KT_EXPECT_GE(t, ksize(p), (size_t)x86_task_struct_size);
  KT_EXPECT_EQ(t, (unsigned long)&task_fpu(p)->image % 64, 0ul);
  task_test::start_and_reap(p);
}

const struct ktest_case fpu_switch_cases[] = {
    KTEST_CASE(t_two_tasks_keep_their_registers),
    KTEST_CASE(t_fork_copies_creator_state),
    KTEST_CASE(t_record_holds_the_image),
};

}  // namespace

KTEST_SUITE_CONFIGURED(fpu_switch, fpu_switch_cases);
KTEST_CONFIG(fpu_switch, "qemu32", "-cpu qemu32", "");
KTEST_CONFIG(fpu_switch, "pentium3", "-cpu pentium3", "");
KTEST_CONFIG(fpu_switch, "fsave", "-cpu pentium3", "nofxsr");
KTEST_CONFIG(fpu_switch, "max", "-cpu max", "");
