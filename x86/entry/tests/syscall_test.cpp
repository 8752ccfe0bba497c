// System-call dispatch, the index mask, the 0x80 gate taken from kernel
// mode and from ring 3, the entry stack and SYSENTER set up at boot, the
// fast path's checks and the 64-bit argument wrappers.
#include "nolvo/kernel.h"
#include "nolvo/ktest.h"
#include "nolvo/ktest_usermem.h"
#include "nolvo/sched.h"
#include "nolvo/signal.h"
#include "nolvo/x86/idt.h"
#include "nolvo/x86/msr.h"
#include "nolvo/x86/processor.h"
#include "nolvo/x86/segment.h"
#include "nolvo/x86/desc.h"
#include "nolvo/x86/syscall.h"
#include "nolvo/x86/tlbflush.h"
#include "nolvo/x86/traps.h"
#include "nolvo/x86/tss.h"
#include "../../../kernel/tasks/tests/task_test_util.h"

static const unsigned long ENOSYS_RESULT = (unsigned long)-ENOSYS;

static struct saved_regs syscall_frame(unsigned long nr) {
  struct saved_regs r = {};
  r.orig_ax = nr;
  r.ax = ENOSYS_RESULT;
  r.bx = 0x11111111;
  r.cx = 0x22222222;
  r.dx = 0x33333333;
  r.si = 0x44444444;
  r.di = 0x55555555;
  r.bp = 0x66666666;
  r.cs = __USER_CS;
  r.ss = __USER_DS;
  return r;
}

// ---------------------------------------------------------------------------

static void t_index_mask_bounds(struct ktest *t) {
  static const struct {
    unsigned long nr, mask;
  } cases[] = {
      {0, ~0UL},
      {440, ~0UL},
      {441, 0},
      {442, 0},
      {0x80000000UL, 0},
      {0xffffffffUL, 0},
  };
  for (const auto &c : cases) KT_EXPECT_EQ(t, syscall_index_mask(c.nr, NR_syscalls), c.mask);
}

static void t_out_of_range_numbers_keep_ax(struct ktest *t) {
  static const unsigned long numbers[] = {441, 442, 0x80000000UL, 0xfffffffeUL, 0xffffffffUL};
  for (unsigned long nr : numbers) {
    struct saved_regs r = syscall_frame(nr);
    syscall_dispatch(&r, nr);
    KT_EXPECT_EQ(t, r.ax, ENOSYS_RESULT);
    // A value a tracer stored in ax survives a skipped call.
    r.ax = 1234;
    syscall_dispatch(&r, nr);
    KT_EXPECT_EQ(t, r.ax, 1234UL);
  }
}

// The slots without a call, and those configured out, hold the
// not-implemented handler.
static void t_slots_without_a_call(struct ktest *t) {
  static const unsigned short none[] = {
      17,  31,  32,  35,  44,  53,  56,  58,  98,  112, 127, 130, 137, 149, 167, 169, 188, 189,
      222, 223, 251, 273, 285, 387, 388, 389, 390, 391, 392, 415,  // not implemented
      51,  68,  69,  86,  113, 123, 131, 135, 166, 253, 274, 275, 276, 294, 317, 347, 348, 374,
      380, 381, 382, 386,  // configured out
  };
  static_assert(ARRAY_SIZE(none) == 52);
  for (unsigned short nr : none) {
    KT_EXPECT_TRUE(t, ia32_sys_call_table[nr] == syscall_not_implemented);
    struct saved_regs r = syscall_frame(nr);
    r.ax = 0;
    syscall_dispatch(&r, nr);
    KT_EXPECT_EQ(t, r.ax, ENOSYS_RESULT);
  }
  KT_EXPECT_EQ(t, ARRAY_SIZE(ia32_sys_call_table), 441u);
  for (unsigned int nr = 0; nr < NR_syscalls; nr++) KT_EXPECT_TRUE(t, ia32_sys_call_table[nr] != nullptr);
}

static struct saved_regs *seen_frame;
static int seen_calls;
static long recording_handler(struct saved_regs *regs) {
  seen_frame = regs;
  seen_calls++;
  return (long)(regs->bx + regs->bp);
}
static long failing_handler(struct saved_regs *regs) { return -4095; }

static void t_table_slot_calls_handler_with_frame(struct ktest *t) {
  static syscall_fn_t table[NR_syscalls];
  for (auto &slot : table) slot = syscall_not_implemented;
  table[0] = recording_handler;
  table[7] = recording_handler;
  table[440] = recording_handler;
  table[439] = failing_handler;

  static const unsigned long hits[] = {0, 7, 440};
  for (unsigned long nr : hits) {
    struct saved_regs r = syscall_frame(nr);
    seen_frame = nullptr;
    seen_calls = 0;
    syscall_dispatch_table(&r, nr, table);
    KT_EXPECT_EQ(t, seen_calls, 1);
    KT_EXPECT_TRUE(t, seen_frame == &r);
    KT_EXPECT_EQ(t, r.ax, 0x11111111UL + 0x66666666UL);
  }

  struct saved_regs r = syscall_frame(439);
  syscall_dispatch_table(&r, 439, table);
  KT_EXPECT_EQ(t, (long)r.ax, -4095L);

  // Neighbours and out-of-range numbers do not reach the handler.
  static const unsigned long misses[] = {1, 6, 8, 441, 0xffffffffUL};
  for (unsigned long nr : misses) {
    struct saved_regs m = syscall_frame(nr);
    seen_calls = 0;
    syscall_dispatch_table(&m, nr, table);
    KT_EXPECT_EQ(t, seen_calls, 0);
    KT_EXPECT_EQ(t, m.ax, ENOSYS_RESULT);
  }
}

// ---------------------------------------------------------------------------
// The 0x80 gate, taken from kernel mode: the frame builder, the body and
// the kernel-mode exit.  Words: eax, ebx, ecx, edx, esi, edi, ebp, eflags.

extern "C" void int80_probe(u32 *words);
__asm__(".pushsection .text\n"
        ".globl int80_probe\n"
        "int80_probe:\n"
        "  pushl %ebp\n"
        "  pushl %ebx\n"
        "  pushl %esi\n"
        "  pushl %edi\n"
        "  movl 20(%esp), %eax\n"
        "  pushl %eax\n"  // the word array
        "  movl 4(%eax), %ebx\n"
        "  movl 8(%eax), %ecx\n"
        "  movl 12(%eax), %edx\n"
        "  movl 16(%eax), %esi\n"
        "  movl 20(%eax), %edi\n"
        "  movl 24(%eax), %ebp\n"
        "  movl (%eax), %eax\n"
        "  int $0x80\n"
        "  xchgl %eax, (%esp)\n"
        "  popl (%eax)\n"
        "  movl %ebx, 4(%eax)\n"
        "  movl %ecx, 8(%eax)\n"
        "  movl %edx, 12(%eax)\n"
        "  movl %esi, 16(%eax)\n"
        "  movl %edi, 20(%eax)\n"
        "  movl %ebp, 24(%eax)\n"
        "  pushfl\n"
        "  popl 28(%eax)\n"
        "  popl %edi\n"
        "  popl %esi\n"
        "  popl %ebx\n"
        "  popl %ebp\n"
        "  ret\n"
        ".popsection\n");

static void t_int80_gate_installed(struct ktest *t) {
  const gate_desc *g = &idt_table[IA32_SYSCALL_VECTOR];
  unsigned long target = g->offset_low | ((unsigned long)g->offset_high << 16);
  KT_EXPECT_EQ(t, target, (unsigned long)asm_int80_syscall);
  KT_EXPECT_EQ(t, (unsigned)g->type_attr, 0xeeu);  // present interrupt gate, DPL 3
  KT_EXPECT_EQ(t, (unsigned)g->segment, (unsigned)__KERNEL_CS);
}

static void t_int80_from_kernel(struct ktest *t) {
  ktest_user_stand_in user;  // the exit work is a user task's
  static const u32 numbers[] = {441, 0xffffffffu, 17};
  for (u32 nr : numbers) {
    u32 w[8] = {nr, 0x0b0b0b0b, 0x0c0c0c0c, 0x0d0d0d0d, 0x05050505, 0x0d1d1d1d, 0x0babeb0b, 0};
    unsigned long flags_before = native_save_fl();
    int80_probe(w);
    KT_EXPECT_EQ(t, w[0], (u32)-ENOSYS);
    KT_EXPECT_EQ(t, w[1], 0x0b0b0b0bu);
    KT_EXPECT_EQ(t, w[2], 0x0c0c0c0cu);
    KT_EXPECT_EQ(t, w[3], 0x0d0d0d0du);
    KT_EXPECT_EQ(t, w[4], 0x05050505u);
    KT_EXPECT_EQ(t, w[5], 0x0d1d1d1du);
    KT_EXPECT_EQ(t, w[6], 0x0babeb0bu);
    // The interrupt flag comes back as it was before the call.
    KT_EXPECT_EQ(t, w[7] & X86_EFLAGS_IF_MASK, flags_before & X86_EFLAGS_IF_MASK);
  }
}

// At exit a single-stepped task gets the single-step report (trap 1 and
// SIGTRAP, whose default action ends it on its way to user mode), unless
// the call was emulated for its tracer.  Each case runs in a child.
struct step_run {
  unsigned long flags;
  bool returned;
};

static int single_step_exit_body(void *arg) {
  auto *r = (struct step_run *)arg;
  struct task_struct *task = current_task;
  task->thread_flags = r->flags;
  task->thread.trap_number = 99;
  struct saved_regs regs = syscall_frame(20);
  regs.ip = 0x08048000;
  syscall_return_to_user(&regs);
  local_irq_enable();
  r->returned = true;
  return 0;
}

static void t_exit_single_step_report(struct ktest *t) {
  static const struct {
    unsigned long flags;
    bool report;
  } cases[] = {
      {1UL << TIF_SINGLESTEP, true},
      {(1UL << TIF_SINGLESTEP) | (1UL << TIF_SYSCALL_TRACE), true},
      {(1UL << TIF_SINGLESTEP) | (1UL << TIF_SYSCALL_EMU), false},
      {1UL << TIF_SYSCALL_TRACE, false},
      {0, false},
  };
  for (const auto &c : cases) {
    static struct step_run r;
    r = {c.flags, false};
    struct task_struct *p = task_test::build(0, single_step_exit_body, &r);
    KT_ASSERT_TRUE(t, !IS_ERR(p));
    int status = task_test::start_to_status(p);
    KT_EXPECT_EQ(t, status, c.report ? SIGTRAP : 0);
    KT_EXPECT_EQ(t, r.returned, !c.report);
    KT_EXPECT_EQ(t, p->thread.trap_number, c.report ? 1UL : 99UL);
    task_ref_put(p);
  }
}

// ---------------------------------------------------------------------------
// The fast path.

// An unreadable sixth argument ends the call with -EFAULT before entry
// work or the handler, and forbids the SYSEXIT return.
static void t_sysenter_unreadable_sixth_argument(struct ktest *t) {
  ktest_user_stand_in user;  // the exit work is a user task's
  static const unsigned long bad_stacks[] = {0xc0001000UL, 0xbffffffdUL, 0xfffffffcUL};
  for (unsigned long sp : bad_stacks) {
    struct saved_regs r = syscall_frame(20);
    r.bp = sp;
    r.flags = 0x2;
    unsigned long flags = native_save_fl();
    KT_EXPECT_FALSE(t, sysenter_syscall_prepare(&r));
    if (flags & X86_EFLAGS_IF_MASK) local_irq_enable();
    KT_EXPECT_EQ(t, (long)r.ax, (long)-EFAULT);
    KT_EXPECT_EQ(t, r.sp, sp);
    KT_EXPECT_EQ(t, r.bp, sp);
    KT_EXPECT_TRUE(t, r.flags & X86_EFLAGS_IF_MASK);
    KT_EXPECT_EQ(t, r.ip, (unsigned long)VDSO_SYSENTER_LANDING);
  }
}

// SYSEXIT only for an unchanged frame: a moved ip (a signal frame or a
// tracer), other selectors, or RF, TF or VM force the IRET exit.
static void t_sysexit_only_for_unchanged_frames(struct ktest *t) {
  const unsigned long landing = 0xb7f00000UL + VDSO_SYSENTER_LANDING;
  const bool sep = boot_cpu_data.x86_capability[0] & (1u << 11);
  static const struct {
    unsigned long ip_delta, cs, ss, flags;
    bool fast;
  } cases[] = {
      {0, __USER_CS, __USER_DS, 0x202, true},
      {0, __USER_CS, __USER_DS, 0x246 | X86_EFLAGS_AC | X86_EFLAGS_NT, true},
      {0x1000, __USER_CS, __USER_DS, 0x202, false},  // signal handler entry
      {1, __USER_CS, __USER_DS, 0x202, false},
      {0, __KERNEL_CS, __USER_DS, 0x202, false},
      {0, __USER_CS, __KERNEL_DS, 0x202, false},
      {0, __USER_CS | 0x10000, __USER_DS, 0x202, false},
      {0, __USER_CS, __USER_DS, 0x202 | X86_EFLAGS_TF, false},
      {0, __USER_CS, __USER_DS, 0x202 | X86_EFLAGS_RF, false},
      {0, __USER_CS, __USER_DS, 0x202 | X86_EFLAGS_VM, false},
  };
  for (const auto &c : cases) {
    struct saved_regs r = syscall_frame(20);
    r.ip = landing + c.ip_delta;
    r.cs = c.cs;
    r.ss = c.ss;
    r.flags = c.flags;
    KT_EXPECT_EQ(t, sysexit_allowed(&r, landing), c.fast && sep);
  }
}

// Boot left the entry stack in place: the TSS descriptor points at the
// segment's alias in the CPU entry area (+0x5000), its ring-0 stack pointer
// at the top of the entry stack (+0x3000), and SYSENTER lands there too.
static void t_entry_stack_at_boot(struct ktest *t) {
  const unsigned long area = cpu_entry_area_of(0);
  const u64 d = gdt_page[GDT_ENTRY_TSS];
  const u32 base = (u32)((d >> 16) & 0xffffff) | (u32)((d >> 56) & 0xff) << 24;
  KT_EXPECT_EQ(t, base, (u32)(area + 0x5000));
  u16 tr;
  __asm__ __volatile__("str %0" : "=r"(tr));
  KT_EXPECT_EQ(t, tr, (u16)GDT_ENTRY_TSS_SEL);
  KT_EXPECT_EQ(t, (unsigned long)cpu_tss_rw.x86_tss.sp0, area + 0x3000);
  KT_EXPECT_EQ(t, (unsigned)cpu_tss_rw.x86_tss.ss0, (unsigned)__KERNEL_DS);
  // The alias is the same segment.
  KT_EXPECT_EQ(t, ((const struct x86_hw_tss *)(area + 0x5000))->sp0, cpu_tss_rw.x86_tss.sp0);
  if (!(boot_cpu_data.x86_capability[0] & (1u << 11))) {
    ktest_note("the processor has no SYSENTER: nothing to program");
    return;
  }
  u64 cs = 0, sp = 0, ip = 0;
  KT_EXPECT_EQ(t, msr_read_safe(0x174, &cs), 0);
  KT_EXPECT_EQ(t, msr_read_safe(0x175, &sp), 0);
  KT_EXPECT_EQ(t, msr_read_safe(0x176, &ip), 0);
  KT_EXPECT_EQ(t, cs, (u64)__KERNEL_CS);
  KT_EXPECT_EQ(t, sp, (u64)(area + 0x3000));
  KT_EXPECT_EQ(t, ip, (u64)(unsigned long)asm_sysenter_syscall);
  KT_EXPECT_EQ(t, (unsigned)cpu_tss_rw.x86_tss.ss1, (unsigned)__KERNEL_CS);
}

// One system call from ring 3: the processor enters on the entry stack, the
// frame moves to the task stack, the call runs and the exit returns to user
// mode, whose code stores its registers and traps back with ud2.
namespace {
struct user_code {
  u8 bytes[64];
  unsigned int n;
  template <typename... B> void put(B... b) { ((bytes[n++] = (u8)b), ...); }
  void put32(u32 v) { put(v, v >> 8, v >> 16, v >> 24); }
  void store(u8 modrm, u32 addr) {  // mov reg (in the ModRM byte), addr
    put(0x89, modrm);
    put32(addr);
  }
};
} // namespace

static void t_int80_from_ring3(struct ktest *t) {
  constexpr unsigned long code = 0x10000000UL;  // a code page, then a data and stack page
  constexpr unsigned long data = code + 0x1000;
  ktest_user_window w(t, code, 2);
  if (!w) return;
  u8 *k = &w.obj<u8>(0);
  user_code c = {};
  c.put(0xcd, 0x80);  // int $0x80
  static const u8 regs_modrm[] = {0x1d, 0x0d, 0x15, 0x35, 0x3d, 0x2d, 0x25};  // ebx ecx edx esi edi ebp esp
  c.put(0xa3);        // mov %eax, data
  c.put32(data);
  for (unsigned int i = 0; i < ARRAY_SIZE(regs_modrm); i++) c.store(regs_modrm[i], data + 4 * (i + 1));
  c.put(0x9c, 0x8f, 0x05);  // pushfl; popl data + 32
  c.put32(data + 32);
  const unsigned int ud2_at = c.n;
  c.put(0x0f, 0x0b);
  memcpy(k, c.bytes, c.n);

  // set_tid_address(0): the result is the caller's thread id.
  struct saved_regs r = syscall_frame(258);
  r.ax = 258;
  r.bx = 0;
  const unsigned long stack = data + 0x1000 - 16;
  u32 *out = (u32 *)(k + 0x1000);
  u32 *const saved_clear = current_task->child_tid_clear_addr;
  current_task->child_tid_clear_addr = (u32 *)0x1234;
  struct ktest_trap_info info;
  bool back = ktest_user_run(code, stack, &r, &info);
  u32 *const cleared = current_task->child_tid_clear_addr;
  current_task->child_tid_clear_addr = saved_clear;
  KT_ASSERT_TRUE(t, back);
  KT_EXPECT_EQ(t, info.vector, X86_TRAP_UD);
  KT_EXPECT_EQ(t, info.ip, code + ud2_at);
  KT_EXPECT_EQ(t, out[0], (u32)current_task->thread_id);
  KT_EXPECT_TRUE(t, cleared == nullptr);  // the call ran with the user's ebx
  static const u32 want[] = {0, 0x22222222, 0x33333333, 0x44444444, 0x55555555, 0x66666666, (u32)stack};
  for (unsigned int i = 0; i < ARRAY_SIZE(want); i++)
    if (!KT_EXPECT_EQ(t, out[i + 1], want[i])) ktest_note("register %u", i);
  KT_EXPECT_EQ(t, out[8] & (X86_EFLAGS_IF_MASK | 0x3000), (u32)X86_EFLAGS_IF_MASK);  // IOPL 0
}

// ---------------------------------------------------------------------------
// The 64-bit argument wrappers.

static struct {
  int calls;
  long long a, b, c, d;
  const void *p;
} op;

static long rec_pread(unsigned int fd, char *buf, size_t count, loff_t pos) {
  op = {op.calls + 1, fd, (long long)count, pos, 0, buf};
  return 7;
}
static long rec_pwrite(unsigned int fd, const char *buf, size_t count, loff_t pos) {
  op = {op.calls + 1, fd, (long long)count, pos, 0, buf};
  return 8;
}
static long rec_truncate(const char *path, loff_t len) {
  op = {op.calls + 1, len, 0, 0, 0, path};
  return 0;
}
static long rec_ftruncate(unsigned int fd, loff_t len, int small) {
  op = {op.calls + 1, fd, len, small, 0, nullptr};
  return 0;
}
static long rec_readahead(int fd, loff_t off, size_t count) {
  op = {op.calls + 1, fd, off, (long long)count, 0, nullptr};
  return 0;
}
static long rec_fadvise(int fd, loff_t off, loff_t len, int advice) {
  op = {op.calls + 1, fd, off, len, advice, nullptr};
  return 0;
}
static long rec_sync_range(int fd, loff_t off, loff_t len, unsigned int flags) {
  op = {op.calls + 1, fd, off, len, flags, nullptr};
  return 0;
}
static long rec_fallocate(int fd, int mode, loff_t off, loff_t len) {
  op = {op.calls + 1, fd, mode, off, len, nullptr};
  return 0;
}

static void t_wrappers_join_halves(struct ktest *t) {
  struct saved_regs r = {};
  r.bx = 3;
  r.cx = 0x1000;
  r.dx = 0x80000001;
  r.si = 0x89abcdef;
  r.di = 0x01234567;
  r.bp = 0xfedcba98;

  op = {};
  KT_EXPECT_EQ(t, ia32_pread64<rec_pread>(&r), 7L);
  KT_EXPECT_EQ(t, op.a, 3LL);
  KT_EXPECT_TRUE(t, op.p == (void *)0x1000);
  KT_EXPECT_EQ(t, op.b, 0x80000001LL);
  KT_EXPECT_EQ(t, op.c, 0x0123456789abcdefLL);

  KT_EXPECT_EQ(t, ia32_pwrite64<rec_pwrite>(&r), 8L);
  KT_EXPECT_EQ(t, op.c, 0x0123456789abcdefLL);

  ia32_truncate64<rec_truncate>(&r);
  KT_EXPECT_TRUE(t, op.p == (void *)3);
  KT_EXPECT_EQ(t, op.a, (long long)0x8000000100001000ULL);

  ia32_ftruncate64<rec_ftruncate>(&r);
  KT_EXPECT_EQ(t, op.a, 3LL);
  KT_EXPECT_EQ(t, op.b, (long long)0x8000000100001000ULL);
  KT_EXPECT_EQ(t, op.c, 0LL);

  ia32_readahead<rec_readahead>(&r);
  KT_EXPECT_EQ(t, op.b, (long long)0x8000000100001000ULL);
  KT_EXPECT_EQ(t, op.c, 0x89abcdefLL);

  // 250: the 32-bit length is zero-extended, not sign-extended.
  ia32_fadvise64<rec_fadvise>(&r);
  KT_EXPECT_EQ(t, op.b, (long long)0x8000000100001000ULL);
  KT_EXPECT_EQ(t, op.c, 0x89abcdefLL);
  KT_EXPECT_EQ(t, op.d, 0x01234567LL);

  ia32_fadvise64_64<rec_fadvise>(&r);
  KT_EXPECT_EQ(t, op.c, 0x0123456789abcdefLL);
  KT_EXPECT_EQ(t, op.d, (long long)(int)0xfedcba98);

  ia32_sync_file_range<rec_sync_range>(&r);
  KT_EXPECT_EQ(t, op.b, (long long)0x8000000100001000ULL);
  KT_EXPECT_EQ(t, op.c, 0x0123456789abcdefLL);
  KT_EXPECT_EQ(t, op.d, 0xfedcba98LL);

  ia32_fallocate<rec_fallocate>(&r);
  KT_EXPECT_EQ(t, op.a, 3LL);
  KT_EXPECT_EQ(t, op.b, 0x1000LL);
  KT_EXPECT_EQ(t, op.c, (long long)0x89abcdef80000001ULL);
  KT_EXPECT_EQ(t, op.d, (long long)0xfedcba9801234567ULL);
  KT_EXPECT_EQ(t, op.calls, 9);
}

// A wrapper instantiated into a table slot goes through the dispatcher.
static void t_wrapper_in_table(struct ktest *t) {
  static syscall_fn_t table[NR_syscalls];
  for (auto &slot : table) slot = syscall_not_implemented;
  table[180] = ia32_pread64<rec_pread>;
  struct saved_regs r = syscall_frame(180);
  op = {};
  syscall_dispatch_table(&r, 180, table);
  KT_EXPECT_EQ(t, r.ax, 7UL);
  KT_EXPECT_EQ(t, op.calls, 1);
  KT_EXPECT_EQ(t, op.c, 0x5555555544444444LL);
}

static const struct ktest_case syscall_cases[] = {
    KTEST_CASE(t_index_mask_bounds),
    KTEST_CASE(t_out_of_range_numbers_keep_ax),
    KTEST_CASE(t_slots_without_a_call),
    KTEST_CASE(t_table_slot_calls_handler_with_frame),
    KTEST_CASE(t_int80_gate_installed),
    KTEST_CASE(t_int80_from_kernel),
    KTEST_CASE(t_exit_single_step_report),
    KTEST_CASE(t_sysenter_unreadable_sixth_argument),
    KTEST_CASE(t_sysexit_only_for_unchanged_frames),
    KTEST_CASE(t_entry_stack_at_boot),
    KTEST_CASE(t_int80_from_ring3),
    KTEST_CASE(t_wrappers_join_halves),
    KTEST_CASE(t_wrapper_in_table),
};
KTEST_SUITE(syscall, syscall_cases);
