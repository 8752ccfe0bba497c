// Tests of the task switch and the architecture's thread state: registers
// and stacks survive switches, the first frames of new tasks, TLS
// descriptors, I/O permission bitmaps and the process controls.
#include "nolvo/kernel.h"
#include "nolvo/ktest.h"
#include "nolvo/ktest_exports.h"
#include "nolvo/completion.h"
#include "nolvo/hrtimer.h"
#include "nolvo/timekeeping.h"
#include "nolvo/ktest_usermem.h"
#include "nolvo/ptrace.h"
#include "nolvo/slab.h"
#include "nolvo/string.h"
#include "nolvo/sched/task.h"
#include "nolvo/x86/cpufeature.h"
#include "nolvo/x86/desc.h"
#include "nolvo/x86/processor.h"
#include "nolvo/x86/switch_to.h"
#include "nolvo/x86/tss.h"
#include "../../../kernel/tasks/tests/task_test_util.h"

using namespace task_test;

extern "C" char _stext[], _etext[];

namespace {

// One page of user memory mapped at `user_base` for the length of a case;
// the objects the user-copy routines read and write are placed in it.
constexpr unsigned long user_base = 0x10000000UL;

// ---- switching ---------------------------------------------------------------

constexpr int rounds = 40;
constexpr int canary_words = 48;

struct switcher {
  u32 seed;
  int rounds_done;
  int register_errors;
  int stack_errors;
  int state_errors;
  bool finished;
};
switcher switchers[2];

// Loads EBX, ESI and EDI with known values, switches away and back, and
// returns what the three registers hold afterwards.
void switch_with_registers(u32 bx, u32 si, u32 di, u32 out[3]) {
  u32 obx, osi, odi;
  __asm__ __volatile__(
      "movl %3, %%ebx\n\t"
      "movl %4, %%esi\n\t"
      "movl %5, %%edi\n\t"
      "call schedule_for_test\n\t"
      "movl %%ebx, %0\n\t"
      "movl %%esi, %1\n\t"
      "movl %%edi, %2\n\t"
      : "=m"(obx), "=m"(osi), "=m"(odi)
      : "m"(bx), "m"(si), "m"(di)
      : "eax", "ebx", "ecx", "edx", "esi", "edi", "memory", "cc");
  out[0] = obx;
  out[1] = osi;
  out[2] = odi;
}

// The state the switch must leave for the task that now runs.
bool switch_state_ok(void) {
  struct task_struct *cur = current_task;
  unsigned long top = (unsigned long)cur->kernel_stack + THREAD_SIZE;
  return cpu_tss_rw.x86_tss.sp1 == cur->thread.entry_stack_top && cpu_current_top_of_stack == top &&
         x86_stack_canary_current() == cur->canary && test_task_thread_flag(cur, TIF_NEED_FPU_LOAD);
}

int switch_worker(void *arg) {
  switcher *s = (switcher *)arg;
  volatile u32 canary[canary_words];
  u32 v = s->seed;
  for (int i = 0; i < canary_words; i++) canary[i] = v = v * 1664525u + 1013904223u;
  for (int r = 0; r < rounds; r++) {
    u32 bx = s->seed ^ (r * 0x01010101u), si = ~bx, di = bx * 3u + 1;
    u32 out[3];
    switch_with_registers(bx, si, di, out);
    if (out[0] != bx || out[1] != si || out[2] != di) s->register_errors++;
    if (!switch_state_ok()) s->state_errors++;
    v = s->seed;
    for (int i = 0; i < canary_words; i++) {
      v = v * 1664525u + 1013904223u;
      if (canary[i] != v) s->stack_errors++;
    }
    s->rounds_done++;
  }
  s->finished = true;
  return 0;
}

// Two kernel tasks take turns (with the test task) and check, after every
// switch back, their callee-saved registers, a pattern on their stacks and
// the per-switch state.
void t_switch_back_and_forth(struct ktest *t) {
  switchers[0] = {0x13572468, 0, 0, 0, 0, false};
  switchers[1] = {0x9abcdef0, 0, 0, 0, 0, false};
  struct task_struct *a = build(0, switch_worker, &switchers[0]);
  struct task_struct *b = build(0, switch_worker, &switchers[1]);
  KT_ASSERT_TRUE(t, !IS_ERR(a) && !IS_ERR(b));
  unsigned long switches_a = 0;
  task_ref_get(a);
  task_ref_get(b);
  sched_start_new_task(a);
  sched_start_new_task(b);
  unsigned long end = jiffies + 10 * rounds;
  while ((!switchers[0].finished || !switchers[1].finished) && time_before(jiffies, end)) {
    schedule();
    if (!switch_state_ok()) KT_FAIL(t, "switch state wrong in the test task");
  }
  switches_a = a->involuntary_switches;  // yields of a running task
  wait_dead(a);
  wait_dead(b);
  task_ref_put(a);
  task_ref_put(b);
  for (const auto &s : switchers) {
    KT_EXPECT_TRUE(t, s.finished);
    KT_EXPECT_EQ(t, s.rounds_done, rounds);
    KT_EXPECT_EQ(t, s.register_errors, 0);
    KT_EXPECT_EQ(t, s.stack_errors, 0);
    KT_EXPECT_EQ(t, s.state_errors, 0);
  }
  KT_EXPECT_GE(t, switches_a, (unsigned long)rounds);
}

// ---- first frames ---------------------------------------------------------------

int idle_body(void *) { do_exit(0); }

// A kernel-thread child: the inactive frame right below the user frame,
// which sits 76 bytes below the top of the stack.
void t_kernel_thread_frame(struct ktest *t) {
  static int arg;
  struct task_struct *p = build(0, idle_body, &arg);
  KT_ASSERT_TRUE(t, !IS_ERR(p));
  unsigned long top = (unsigned long)p->kernel_stack + THREAD_SIZE;
  struct saved_regs *regs = task_pt_regs(p);
  KT_EXPECT_EQ(t, (unsigned long)regs, top - 76);
  KT_EXPECT_EQ(t, p->thread.entry_stack_top, top - 8);
  KT_EXPECT_EQ(t, p->thread.switch_stack_pointer, top - 76 - sizeof(struct inactive_task_frame));
  auto *frame = (struct inactive_task_frame *)p->thread.switch_stack_pointer;
  KT_EXPECT_EQ(t, frame->flags, 2ul);
  KT_EXPECT_EQ(t, frame->bx, (unsigned long)idle_body);
  KT_EXPECT_EQ(t, frame->di, (unsigned long)&arg);
  KT_EXPECT_EQ(t, frame->bp, (top - 76) & 0x7fffffffUL);
  KT_EXPECT_EQ(t, frame->ret_addr, (unsigned long)x86_ret_from_fork);
  static const struct saved_regs zero = {};
  KT_EXPECT_MEMEQ(t, regs, &zero, sizeof(zero));
  KT_EXPECT_EQ(t, p->thread.io_permissions, (struct io_permission_map *)nullptr);
  start_and_reap(p);
}

// A user task's child: a copy of the creator's user frame with ax 0, the
// new stack if one is given, TLS from CLONE_SET_TLS, and no function.
void t_user_child_frame(struct ktest *t) {
  ktest_user_window uw(t, user_base);
  if (!uw) return;
  struct task_struct *cur = current_task;
  struct saved_regs *cregs = task_pt_regs(cur);
  struct saved_regs saved = *cregs;
  for (unsigned int i = 0; i < sizeof(*cregs) / 4; i++) ((u32 *)cregs)[i] = 0x1000 + i;

  struct task_struct *child = (struct task_struct *)kzalloc(sizeof(*child), GFP_KERNEL);
  void *raw = kmalloc(2 * THREAD_SIZE, GFP_KERNEL);
  KT_ASSERT_TRUE(t, child && raw);
  *child = *cur;
  child->kernel_stack = (unsigned long *)ALIGN_UP((unsigned long)raw, THREAD_SIZE);
  child->flags &= ~PF_KTHREAD;
  for (auto &d : child->thread.tls_descriptors) d = 0;
  struct user_desc &tls = uw.obj<struct user_desc>(0);
  tls = {7, 0x400000, 0xfff, 0x1};

  cur->flags &= ~PF_KTHREAD;
  int err = x86_thread_setup_child(CLONE_SET_TLS, 0x8000, 0, child, (unsigned long)uw.user_addr(&tls));
  cur->flags |= PF_KTHREAD;
  struct saved_regs *r = task_pt_regs(child);
  KT_EXPECT_EQ(t, err, 0);
  KT_EXPECT_EQ(t, r->ax, 0ul);
  KT_EXPECT_EQ(t, r->sp, 0x8000ul);
  KT_EXPECT_EQ(t, r->ip, cregs->ip);
  KT_EXPECT_EQ(t, r->bx, cregs->bx);
  KT_EXPECT_EQ(t, r->cs, cregs->cs);
  auto *frame = (struct inactive_task_frame *)child->thread.switch_stack_pointer;
  KT_EXPECT_EQ(t, frame->bx, 0ul);
  KT_EXPECT_EQ(t, frame->ret_addr, (unsigned long)x86_ret_from_fork);
  KT_EXPECT_NE(t, child->thread.tls_descriptors[1], 0ull);
  KT_EXPECT_EQ(t, child->thread.tls_descriptors[0], 0ull);

  // Without a new stack the child goes on at the creator's.
  cur->flags &= ~PF_KTHREAD;
  err = x86_thread_setup_child(0, 0, 0, child, 0);
  cur->flags |= PF_KTHREAD;
  KT_EXPECT_EQ(t, err, 0);
  KT_EXPECT_EQ(t, task_pt_regs(child)->sp, cregs->sp);

  *cregs = saved;
  kfree(raw);
  kfree(child);
}

// A kernel thread whose function returns without executing a program ends,
// with the function's result as its exit status.
int returns_seven(void *) { return 7; }

void t_kernel_thread_return_ends_task(struct ktest *t) {
  struct task_struct *p = build(0, returns_seven);
  KT_ASSERT_TRUE(t, !IS_ERR(p));
  task_ref_get(p);
  sched_start_new_task(p);
  wait_dead(p);
  KT_EXPECT_EQ(t, p->exit_status, 7);
  KT_EXPECT_TRUE(t, p->flags & PF_EXITING);
  task_ref_put(p);
}

// ---- TLS descriptors ------------------------------------------------------------

void t_tls_descriptors(struct ktest *t) {
  ktest_user_window uw(t, user_base);
  if (!uw) return;
  struct task_struct *cur = current_task;
  u64 saved[GDT_ENTRY_TLS_ENTRIES];
  memcpy(saved, cur->thread.tls_descriptors, sizeof(saved));
  memset(cur->thread.tls_descriptors, 0, sizeof(saved));

  // The encoding of one record, and reading it back.
  struct user_desc &rec = uw.obj<struct user_desc>(0);
  rec = {0xffffffff, 0x12345678, 0xfffff, 0x51};  // 32-bit, limit in pages, usable
  KT_EXPECT_EQ(t, x86_tls_desc_from_user(&rec), 0x12dff3345678ffffULL);
  struct user_desc back;
  x86_tls_desc_to_user(&back, 0x12dff3345678ffffULL, 6);
  KT_EXPECT_EQ(t, back.base_addr, 0x12345678u);
  KT_EXPECT_EQ(t, back.limit, 0xfffffu);
  KT_EXPECT_EQ(t, back.flags, 0x51u);
  // The two empty forms give an empty slot.
  struct user_desc empty = {0, 0, 0, 0x28};
  KT_EXPECT_EQ(t, x86_tls_desc_from_user(&empty), 0ull);

  // Allocation with entry -1 fills 6, 7, 8, reports each, then -ESRCH.
  static const int want[] = {6, 7, 8};
  for (int w : want) {
    rec = {0xffffffff, 0x1000u * (unsigned)w, 0xff, 0x1};
    KT_EXPECT_EQ(t, x86_set_thread_area(cur, -1, uw.user_addr(&rec), true), 0);
    KT_EXPECT_EQ(t, rec.entry_number, (u32)w);
    KT_EXPECT_EQ(t, gdt_page[w], cur->thread.tls_descriptors[w - 6]);
  }
  rec = {0xffffffff, 0x9000, 0xff, 0x1};
  KT_EXPECT_EQ(t, x86_set_thread_area(cur, -1, uw.user_addr(&rec), true), -ESRCH);

  // Reading back by the record's entry number.
  struct user_desc &got = uw.obj<struct user_desc>(64);
  got = {7, 0, 0, 0};
  KT_EXPECT_EQ(t, x86_get_thread_area(cur, -1, uw.user_addr(&got)), 0);
  KT_EXPECT_EQ(t, got.base_addr, 0x7000u);
  KT_EXPECT_EQ(t, got.limit, 0xffu);
  KT_EXPECT_EQ(t, got.flags & 0x7f, 0x1u);

  // Refused records and entries.
  struct bad_case {
    int entry;
    struct user_desc rec;
    int want;
  };
  static const bad_case bad[] = {
      {6, {6, 0x1000, 0xff, 0x0}, -EINVAL},   // 16-bit
      {6, {6, 0x1000, 0xff, 0x5}, -EINVAL},   // contents 2 (conforming code)
      {6, {6, 0x1000, 0xff, 0x21}, -EINVAL},  // not present
      {9, {9, 0x1000, 0xff, 0x1}, -EINVAL},   // not a TLS entry
      {5, {5, 0x1000, 0xff, 0x1}, -EINVAL},
  };
  for (const auto &b : bad) {
    rec = b.rec;
    KT_EXPECT_EQ(t, x86_set_thread_area(cur, b.entry, uw.user_addr(&rec), false), b.want);
  }
  got.entry_number = 9;
  KT_EXPECT_EQ(t, x86_get_thread_area(cur, -1, uw.user_addr(&got)), -EINVAL);
  KT_EXPECT_EQ(t, x86_set_thread_area(cur, -1, (struct user_desc *)0xbffffff8, true), -EFAULT);

  memcpy(cur->thread.tls_descriptors, saved, sizeof(saved));
  x86_load_tls(cur);
}

// ---- I/O permissions -------------------------------------------------------------

bool port_allowed(const struct io_permission_map *m, unsigned int port) {
  return !((m->bitmap[port / 32] >> (port % 32)) & 1);
}

void t_io_permissions(struct ktest *t) {
  struct task_struct *cur = current_task;
  KT_ASSERT_TRUE(t, !cur->thread.io_permissions && cur->thread.io_privilege_emulated == 0);

  KT_EXPECT_EQ(t, x86_set_io_port_permission(65535, 2, 1), -EINVAL);
  KT_EXPECT_EQ(t, x86_set_io_port_permission(0xffffffffUL, 2, 1), -EINVAL);
  // Turning off without a bitmap changes nothing.
  KT_EXPECT_EQ(t, x86_set_io_port_permission(0x80, 1, 0), 0);
  KT_EXPECT_EQ(t, cur->thread.io_permissions, (struct io_permission_map *)nullptr);

  KT_ASSERT_EQ(t, x86_set_io_port_permission(0x3f8, 8, 1), 0);
  struct io_permission_map *m = cur->thread.io_permissions;
  KT_ASSERT_TRUE(t, m != nullptr);
  KT_EXPECT_TRUE(t, test_task_thread_flag(cur, TIF_IO_BITMAP));
  KT_EXPECT_TRUE(t, port_allowed(m, 0x3f8) && port_allowed(m, 0x3ff));
  KT_EXPECT_FALSE(t, port_allowed(m, 0x3f7) || port_allowed(m, 0x400));
  KT_EXPECT_EQ(t, m->bytes_in_use, 128u);  // up to the word holding 0x3ff
  u64 seq = m->sequence;

  // The TSS copy follows on the way to user mode.
  x86_tss_io_bitmap_refresh();
  KT_EXPECT_EQ(t, cpu_tss_rw.x86_tss.io_bitmap_base, (u16)IO_BITMAP_OFFSET_VALID_MAP);
  KT_EXPECT_MEMEQ(t, cpu_tss_rw.io_bitmap_bitmap, m->bitmap, 128);
  KT_EXPECT_EQ(t, cpu_tss_rw.io_bitmap_prev_sequence, seq);

  // Shared with a child: a change copies, the child keeps the old map.
  struct task_struct *child = (struct task_struct *)kzalloc(sizeof(*child), GFP_KERNEL);
  KT_ASSERT_TRUE(t, child != nullptr);
  x86_io_bitmap_share(child);
  KT_EXPECT_EQ(t, child->thread.io_permissions, m);
  KT_EXPECT_EQ(t, refcount_read(&m->refs), 2u);
  KT_EXPECT_TRUE(t, test_task_thread_flag(child, TIF_IO_BITMAP));
  KT_ASSERT_EQ(t, x86_set_io_port_permission(0x60, 1, 1), 0);
  struct io_permission_map *mine = cur->thread.io_permissions;
  KT_EXPECT_NE(t, mine, m);
  KT_EXPECT_EQ(t, refcount_read(&m->refs), 1u);
  KT_EXPECT_FALSE(t, port_allowed(m, 0x60));
  KT_EXPECT_TRUE(t, port_allowed(mine, 0x60) && port_allowed(mine, 0x3f8));
  KT_EXPECT_GT(t, mine->sequence, seq);
  x86_io_bitmap_drop(child);
  kfree(child);

  // A smaller map overwrites what the larger one allowed in the TSS copy.
  KT_ASSERT_EQ(t, x86_set_io_port_permission(0x3f8, 8, 0), 0);
  KT_EXPECT_EQ(t, cur->thread.io_permissions->bytes_in_use, 16u);  // up to the word holding 0x60
  x86_tss_io_bitmap_refresh();
  KT_EXPECT_EQ(t, cpu_tss_rw.io_bitmap_bitmap[0x3f8 / 8], 0xff);

  // Revoking the last port drops the map: every port faults again.
  KT_ASSERT_EQ(t, x86_set_io_port_permission(0x60, 1, 0), 0);
  KT_EXPECT_EQ(t, cur->thread.io_permissions, (struct io_permission_map *)nullptr);
  KT_EXPECT_FALSE(t, test_task_thread_flag(cur, TIF_IO_BITMAP));
  KT_EXPECT_EQ(t, cpu_tss_rw.x86_tss.io_bitmap_base, (u16)IO_BITMAP_OFFSET_INVALID);

  // I/O privilege level 3 opens every port through the all-zero map.
  KT_EXPECT_EQ(t, x86_set_iopl(4), -EINVAL);
  KT_ASSERT_EQ(t, x86_set_iopl(3), 0);
  KT_EXPECT_TRUE(t, test_task_thread_flag(cur, TIF_IO_BITMAP));
  x86_tss_io_bitmap_refresh();
  KT_EXPECT_EQ(t, cpu_tss_rw.x86_tss.io_bitmap_base, (u16)IO_BITMAP_OFFSET_VALID_ALL);
  KT_ASSERT_EQ(t, x86_set_iopl(0), 0);
  KT_EXPECT_FALSE(t, test_task_thread_flag(cur, TIF_IO_BITMAP));
  KT_EXPECT_EQ(t, cpu_tss_rw.x86_tss.io_bitmap_base, (u16)IO_BITMAP_OFFSET_INVALID);
}

// A child created by a task with port permissions shares them.
void t_io_permissions_inherited(struct ktest *t) {
  struct task_struct *cur = current_task;
  cur->flags &= ~PF_KTHREAD;
  KT_ASSERT_EQ(t, x86_set_io_port_permission(0x70, 2, 1), 0);
  struct task_struct *child = (struct task_struct *)kzalloc(sizeof(*child), GFP_KERNEL);
  void *raw = kmalloc(2 * THREAD_SIZE, GFP_KERNEL);
  KT_ASSERT_TRUE(t, child && raw);
  *child = *cur;
  child->kernel_stack = (unsigned long *)ALIGN_UP((unsigned long)raw, THREAD_SIZE);
  child->flags &= ~PF_KTHREAD;
  int err = x86_thread_setup_child(0, 0, 0, child, 0);
  cur->flags |= PF_KTHREAD;
  KT_EXPECT_EQ(t, err, 0);
  KT_EXPECT_EQ(t, child->thread.io_permissions, cur->thread.io_permissions);
  KT_EXPECT_EQ(t, refcount_read(&cur->thread.io_permissions->refs), 2u);
  x86_thread_release_state(child);
  KT_EXPECT_EQ(t, refcount_read(&cur->thread.io_permissions->refs), 1u);
  KT_EXPECT_EQ(t, x86_set_io_port_permission(0x70, 2, 0), 0);
  KT_EXPECT_EQ(t, cur->thread.io_permissions, (struct io_permission_map *)nullptr);
  kfree(raw);
  kfree(child);
}

// Interrupts set flags of the running task (a signal's pending bit, a
// reschedule request): none is lost while the task changes its own, as
// the I/O privilege calls do.
struct flag_poker {
  struct hrtimer timer;
  struct task_struct *task;
  unsigned int fires, sets;
};
flag_poker poker;

enum hrtimer_restart poke_flag(struct hrtimer *timer) {
  auto *p = container_of(timer, struct flag_poker, timer);
  p->fires++;
  if (!test_task_thread_flag(p->task, TIF_NOTIFY_RESUME)) {
    set_task_thread_flag(p->task, TIF_NOTIFY_RESUME);
    p->sets++;
  }
  hrtimer_forward(timer, ktime_get(), 20000);
  return HRT_RESTART;
}

void t_flags_kept_across_interrupts(struct ktest *t) {
  struct task_struct *cur = current_task;
  poker.task = cur;
  poker.fires = poker.sets = 0;
  clear_task_thread_flag(cur, TIF_NOTIFY_RESUME);
  hrtimer_init(&poker.timer, CLOCK_MONOTONIC, HRT_REL);
  poker.timer.callback = poke_flag;
  hrtimer_start(&poker.timer, 20000, HRT_REL);
  unsigned int seen = 0;
  // Bounded by interrupts taken, not by a time the host's speed sets.
  for (unsigned long i = 0; READ_ONCE(poker.fires) < 400 && i < 50000000UL; i++) {
    KT_ASSERT_EQ(t, x86_set_iopl(3), 0);
    KT_ASSERT_EQ(t, x86_set_iopl(0), 0);
    if (test_task_thread_flag(cur, TIF_NOTIFY_RESUME)) {
      clear_task_thread_flag(cur, TIF_NOTIFY_RESUME);
      seen++;
    }
  }
  hrtimer_cancel(&poker.timer);
  if (test_task_thread_flag(cur, TIF_NOTIFY_RESUME)) {
    clear_task_thread_flag(cur, TIF_NOTIFY_RESUME);
    seen++;
  }
  KT_EXPECT_GE(t, poker.fires, 400u);
  KT_EXPECT_EQ(t, seen, poker.sets);
  KT_EXPECT_FALSE(t, test_task_thread_flag(cur, TIF_IO_BITMAP));
}

// ---- process controls --------------------------------------------------------------

void t_arch_prctl(struct ktest *t) {
  struct task_struct *cur = current_task;
  KT_EXPECT_EQ(t, x86_arch_prctl(cur, ARCH_GET_CPUID, 0), 1L);
  KT_EXPECT_EQ(t, x86_arch_prctl(cur, 0x1013, 0), (long)-EINVAL);
  if (boot_cpu_has(X86_FEATURE_CPUID_FAULT)) {
    KT_EXPECT_EQ(t, x86_arch_prctl(cur, ARCH_SET_CPUID, 0), 0L);
    KT_EXPECT_EQ(t, x86_arch_prctl(cur, ARCH_GET_CPUID, 0), 0L);
    // Exec gives CPUID back.
    x86_new_exec_reset_cpu_controls();
    KT_EXPECT_EQ(t, x86_arch_prctl(cur, ARCH_GET_CPUID, 0), 1L);
  } else {
    KT_EXPECT_EQ(t, x86_arch_prctl(cur, ARCH_SET_CPUID, 0), (long)-ENODEV);
  }

  ktest_user_window uw(t, user_base);
  if (!uw) return;
  u32 &mode = uw.obj<u32>(0);
  KT_EXPECT_EQ(t, x86_tsc_access_mode_set(2), 0);
  KT_EXPECT_TRUE(t, read_cr4() & 0x4);
  KT_EXPECT_EQ(t, x86_tsc_access_mode_get((unsigned long)uw.user_addr(&mode)), 0);
  KT_EXPECT_EQ(t, mode, (u32)PR_TSC_SIGSEGV);
  KT_EXPECT_EQ(t, x86_tsc_access_mode_set(1), 0);
  KT_EXPECT_FALSE(t, read_cr4() & 0x4);
  KT_EXPECT_EQ(t, x86_tsc_access_mode_get((unsigned long)uw.user_addr(&mode)), 0);
  KT_EXPECT_EQ(t, mode, (u32)PR_TSC_ENABLE);
  KT_EXPECT_EQ(t, x86_tsc_access_mode_set(3), -EINVAL);
}

// A task that switched off with TSC reads forbidden takes CR4.TSD with it.
// It sleeps until woken, so that the switch back here is seen whichever
// other tasks (workers, the softirq thread) run meanwhile.
int tsc_forbidding(void *) {
  x86_tsc_access_forbid();
  set_current_state(TASK_INTERRUPTIBLE);
  schedule();
  x86_tsc_access_mode_set(1);
  do_exit(0);
}

void t_tsc_flag_follows_switch(struct ktest *t) {
  struct task_struct *p = build(0, tsc_forbidding);
  KT_ASSERT_TRUE(t, !IS_ERR(p));
  task_ref_get(p);
  sched_start_new_task(p);
  // p forbids TSC reads and switches back here.
  KT_EXPECT_TRUE(t, task_test::wait_asleep(p, TASK_INTERRUPTIBLE));
  KT_EXPECT_FALSE(t, read_cr4() & 0x4);
  KT_EXPECT_TRUE(t, test_task_thread_flag(p, TIF_NOTSC));
  wake_up_process(p);
  wait_dead(p);
  KT_EXPECT_FALSE(t, read_cr4() & 0x4);
  task_ref_put(p);
}

// The wait channel: none for the caller or a runnable task; a return
// address for a sleeper.
int sleeper(void *) {
  set_current_state(TASK_INTERRUPTIBLE);
  schedule();
  do_exit(0);
}

void t_wait_channel(struct ktest *t) {
  KT_EXPECT_EQ(t, x86_task_wait_channel(current_task), 0ul);
  struct task_struct *p = build(0, sleeper);
  KT_ASSERT_TRUE(t, !IS_ERR(p));
  task_ref_get(p);
  sched_start_new_task(p);
  KT_EXPECT_EQ(t, x86_task_wait_channel(p), 0ul);  // runnable
  run_others();  // p goes to sleep
  KT_EXPECT_EQ(t, p->state, (long)TASK_INTERRUPTIBLE);
  unsigned long wchan = x86_task_wait_channel(p);
  KT_EXPECT_TRUE(t, wchan >= (unsigned long)_stext && wchan < (unsigned long)_etext);
  KT_EXPECT_EQ(t, wake_up_process(p), 1);
  KT_EXPECT_EQ(t, wake_up_process(p), 0);
  wait_dead(p);
  task_ref_put(p);
}

// A sleeper deep in a completion wait reports its own body, past the
// scheduler's frames.
struct completion wchan_done;
int completion_sleeper(void *) {
  wait_for_completion(&wchan_done);
  do_exit(0);
}

void t_wait_channel_skips_scheduler(struct ktest *t) {
  KT_EXPECT_TRUE(t, address_in_scheduler_text((unsigned long)schedule));
  KT_EXPECT_TRUE(t, address_in_scheduler_text((unsigned long)wait_for_completion));
  KT_EXPECT_FALSE(t, address_in_scheduler_text((unsigned long)completion_sleeper));
  init_completion(&wchan_done);
  struct task_struct *p = build(0, completion_sleeper);
  KT_ASSERT_TRUE(t, !IS_ERR(p));
  task_ref_get(p);
  sched_start_new_task(p);
  run_others();
  KT_EXPECT_EQ(t, p->state, (long)TASK_UNINTERRUPTIBLE);
  unsigned long wchan = x86_task_wait_channel(p);
  KT_EXPECT_TRUE(t, wchan > (unsigned long)completion_sleeper && wchan < (unsigned long)completion_sleeper + 64);
  complete(&wchan_done);
  wait_dead(p);
  task_ref_put(p);
}

// The probes' register-name table follows the frame layout.
void t_register_names(struct ktest *t) {
  static const struct {
    const char *name;
    int offset;
  } rows[] = {{"bx", PT_BX}, {"ax", PT_AX}, {"orig_ax", PT_ORIG_AX}, {"ip", PT_IP},
              {"flags", PT_FLAGS}, {"ss", PT_SS}, {"eax", -EINVAL}, {"", -EINVAL}};
  for (const auto &r : rows) {
    KT_EXPECT_EQ(t, x86_reg_offset_by_name(r.name), r.offset);
    if (r.offset >= 0) KT_EXPECT_STREQ(t, x86_reg_name_by_offset((unsigned int)r.offset), r.name);
  }
  KT_EXPECT_TRUE(t, x86_reg_name_by_offset(2) == nullptr);
  KT_EXPECT_TRUE(t, x86_reg_name_by_offset(68) == nullptr);
}

// What modules reach of the process and trace code.
void t_exports(struct ktest *t) {
  static const struct ktest_export exports[] = {KTEST_EXPORT(start_thread), KTEST_EXPORT(task_user_regset_view)};
  ktest_expect_exported(t, exports);
}

const struct ktest_case process_cases[] = {
    KTEST_CASE(t_switch_back_and_forth),
    KTEST_CASE(t_kernel_thread_frame),
    KTEST_CASE(t_user_child_frame),
    KTEST_CASE(t_kernel_thread_return_ends_task),
    KTEST_CASE(t_tls_descriptors),
    KTEST_CASE(t_io_permissions),
    KTEST_CASE(t_io_permissions_inherited),
    KTEST_CASE(t_flags_kept_across_interrupts),
    KTEST_CASE(t_arch_prctl),
    KTEST_CASE(t_tsc_flag_follows_switch),
    KTEST_CASE(t_wait_channel),
    KTEST_CASE(t_wait_channel_skips_scheduler),
    KTEST_CASE(t_register_names),
    KTEST_CASE(t_exports),
};
} // namespace

// A call target for the register test, through a plain C-ABI entry: the
// turn goes to the peers until another task has really run (the fair
// class may give a yielding task the processor back while the others are
// far ahead in virtual time).
extern "C" void schedule_for_test(void) {
  unsigned long away = current_task->involuntary_switches;
  do yield();
  while (current_task->involuntary_switches == away);
}

KTEST_SUITE(process, process_cases);
KTEST_TIMING(process);
