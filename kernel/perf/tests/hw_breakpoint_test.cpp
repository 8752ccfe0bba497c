// Hardware breakpoints: the DR7 encoding and the tracer's length and type
// conversion, the request checks (lengths, alignment, execute rules, wrap,
// the entry data), the four debug registers with the fifth refused, the
// slot accounting of task-bound and CPU-bound breakpoints, a kind change,
// the debugger's reservation, and a kernel-wide write breakpoint trapping
// a kernel variable.
#include "../perf_internal.h"
#include "nolvo/err.h"
#include "nolvo/errno.h"
#include "nolvo/hw_breakpoint.h"
#include "nolvo/kernel.h"
#include "nolvo/kthread.h"
#include "nolvo/ktest.h"
#include "nolvo/ktest_exports.h"
#include "nolvo/sched.h"
#include "nolvo/string.h"
#include "nolvo/x86/cpufeature.h"
#include "nolvo/x86/desc.h"
#include "nolvo/x86/pgtable.h"
#include "nolvo/x86/ptrace.h"

namespace {

// The first three values pin the bit layout. For slot 0, length 0x4c and type 0x81 combine to low
// nibble 0xd, which goes to bits 16-19; enable bit 1 and the exact bit 0x200 complete 0xd0202.
// Slot n moves the nibble up by 4n bits and the enable bit by 2n, so slot 2 gives 0x7000220. The
// loops then check that decoding undoes encoding for data breakpoints in each slot.
void dr7_encoding(struct ktest *t) {
  KT_EXPECT_EQ(t, x86_dr7_encode(0, X86_BREAKPOINT_LEN_4, X86_BREAKPOINT_WRITE), 0xd0202ul);
  KT_EXPECT_EQ(t, x86_dr7_encode(3, X86_BREAKPOINT_LEN_X, X86_BREAKPOINT_EXECUTE), 0x280ul);
  KT_EXPECT_EQ(t, x86_dr7_encode(2, X86_BREAKPOINT_LEN_2, X86_BREAKPOINT_RW), 0x7000220ul);
  static const u8 lens[] = {X86_BREAKPOINT_LEN_1, X86_BREAKPOINT_LEN_2, X86_BREAKPOINT_LEN_4};
  static const u8 types[] = {X86_BREAKPOINT_WRITE, X86_BREAKPOINT_RW};
  for (int slot = 0; slot < HBP_NUM; slot++)
    for (u8 len : lens)
      for (u8 type : types) {
        unsigned int l, ty;
        // The decoder returns the slot's two enable bits shifted down, so 2 means that only the
        // global one is set.
        KT_EXPECT_EQ(t, x86_dr7_decode(x86_dr7_encode(slot, len, type), slot, &l, &ty), 2u);
        KT_EXPECT_EQ(t, l, (unsigned int)len);
        KT_EXPECT_EQ(t, ty, (unsigned int)type);
      }
  // The tracer's encoding in the event core's terms.
  struct {
    unsigned int len, type;
    // When err is nonzero the two expected outputs below are placeholders and are not compared.
    int err;
    u64 gen_len;
    u32 gen_type;
  } rows[] = {
      {0x40, 0x80, 0, 4, HW_BREAKPOINT_X}, {0x44, 0x80, -EINVAL, 0, 0},
      {0x40, 0x81, 0, 1, HW_BREAKPOINT_W}, {0x44, 0x81, 0, 2, HW_BREAKPOINT_W},
      {0x4c, 0x83, 0, 4, HW_BREAKPOINT_RW}, {0x48, 0x81, -EINVAL, 0, 0},
      {0x40, 0x82, -EINVAL, 0, 0},
  };
  for (auto &r : rows) {
    u64 gl = 0;
    u32 gt = 0;
    KT_EXPECT_EQ(t, x86_breakpoint_generic_fields(r.len, r.type, &gl, &gt), r.err);
    if (!r.err) {
      KT_EXPECT_EQ(t, gl, r.gen_len);
      KT_EXPECT_EQ(t, gt, r.gen_type);
    }
  }
}

// Builds a pinned breakpoint request. Period 0 makes it a plain counter; wide_kernel_breakpoint
// passes 1 so that each hit reaches its handler.
struct perf_open_attr bp_attr(unsigned long addr, u64 len, u32 kind, u64 period = 0) {
  struct perf_open_attr a = {};
  a.type = PERF_TYPE_BREAKPOINT;
  a.size = sizeof(a);
  a.config1 = addr;
  a.config2 = len;
  a.bp_kind = kind;
  a.sample_interval = period;
  a.flags = perf_attr_pinned;
  return a;
}

void request_checks(struct ktest *t) {
  // The CPU feature decides two rows: without it lengths 8 and 3 are both -EOPNOTSUPP; with it 8
  // is accepted and 3 becomes -EINVAL.
  bool bpext = boot_cpu_has(X86_FEATURE_BPEXT);
  // Kernel data that may not be watched. The rows probe the edges: one byte at dr7_at + 3 still
  // overlaps the variable and is refused, while two bytes at dr7_at - 2 end just before it and are
  // accepted.
  unsigned long dr7_at = (unsigned long)&cpu_dr7, gdt_at = (unsigned long)gdt_page;
  struct {
    unsigned long addr;
    u64 len;
    u32 kind;
    int err;
    u8 code, type;
    // Address bits the comparison ignores. The 8-byte row is encoded as length code 0x40 with mask
    // 7, so 0x1008 covers 0x1008 to 0x100f.
    u32 mask;
  } rows[] = {
      {0x1000, 1, HW_BREAKPOINT_W, 0, 0x40, 0x81, 0},
      {0x1001, 1, HW_BREAKPOINT_RW, 0, 0x40, 0x83, 0},
      {0x1002, 2, HW_BREAKPOINT_W, 0, 0x44, 0x81, 0},
      {0x1001, 2, HW_BREAKPOINT_W, -EINVAL, 0, 0, 0},
      {0x1004, 4, HW_BREAKPOINT_RW, 0, 0x4c, 0x83, 0},
      {0x1002, 4, HW_BREAKPOINT_W, -EINVAL, 0, 0, 0},
      {0x1008, 8, HW_BREAKPOINT_W, bpext ? 0 : -EOPNOTSUPP, 0x40, 0x81, 7},
      {0x1000, 3, HW_BREAKPOINT_W, bpext ? -EINVAL : -EOPNOTSUPP, 0, 0, 0},
      {0x1000, 4, HW_BREAKPOINT_X, 0, 0x40, 0x80, 0},
      {0x1000, 1, HW_BREAKPOINT_X, -EINVAL, 0, 0, 0},
      {0xc0000000, 4, HW_BREAKPOINT_X, -EINVAL, 0, 0, 0},
      {0x1000, 1, HW_BREAKPOINT_R, -EINVAL, 0, 0, 0},
      {0x1000, 1, HW_BREAKPOINT_R | HW_BREAKPOINT_X, -EINVAL, 0, 0, 0},
      {0xfffffffe, 4, HW_BREAKPOINT_W, -EINVAL, 0, 0, 0},
      {0x1000, 0, HW_BREAKPOINT_W, -EINVAL, 0, 0, 0},
      {dr7_at, 4, HW_BREAKPOINT_W, -EINVAL, 0, 0, 0},
      {dr7_at + 3, 1, HW_BREAKPOINT_W, -EINVAL, 0, 0, 0},
      {dr7_at - 2, 2, HW_BREAKPOINT_W, dr7_at & 1 ? -EINVAL : 0, 0x44, 0x81, 0},
      {gdt_at + 254, 2, HW_BREAKPOINT_RW, -EINVAL, 0, 0, 0},
      {cpu_entry_area_base() + 0x1000, 4, HW_BREAKPOINT_W, -EINVAL, 0, 0, 0},
  };
  for (auto &r : rows) {
    struct perf_open_attr a = bp_attr(r.addr, r.len, r.kind);
    struct x86_breakpoint_info info = {};
    int err = x86_breakpoint_attr_to_arch(nullptr, &a, &info);
    // All rows share this source line, so the message names the address and length of the one that
    // failed.
    if (!KT_EXPECT_EQ(t, err, r.err)) ktest_fail_msg(t, __FILE__, __LINE__, "row %lx/%d", r.addr, (int)r.len);
    // The converted fields are compared only where success was both expected and returned.
    if (err || r.err) continue;
    KT_EXPECT_EQ(t, info.address, (u32)r.addr);
    KT_EXPECT_EQ(t, info.len, r.code);
    KT_EXPECT_EQ(t, info.type, r.type);
    KT_EXPECT_EQ(t, info.mask, r.mask);
  }
  // Four bytes from 0xbffffffe end at 0xc0000001, so the range reaches into the kernel although
  // its start does not. From 0xbffffffc they end at 0xbfffffff and stay below it.
  struct x86_breakpoint_info k = {0xbffffffe, 0, X86_BREAKPOINT_LEN_4, X86_BREAKPOINT_WRITE};
  KT_EXPECT_TRUE(t, x86_breakpoint_range_is_kernel(&k));
  k.address = 0xbffffffc;
  KT_EXPECT_FALSE(t, x86_breakpoint_range_is_kernel(&k));
}

// Reads the hardware register itself, so that debug_registers checks what was loaded and not only
// the kernel's own record.
unsigned long read_db0(void) {
  unsigned long v;
  __asm__ __volatile__("movl %%db0, %0" : "=r"(v));
  return v;
}

// The four registers directly: a fifth claim is refused; a release clears
// the slot's bits and the exact bit; the restore reloads the addresses.
void debug_registers(struct ktest *t) {
  // The exact DR7 values below hold only if no slot is in use at the start.
  KT_ASSERT_EQ(t, cpu_dr7, 0ul);
  // Zeroed static events that are never registered; only bp_info is filled in before the slots are
  // claimed.
  static struct perf_event fake[5];
  for (int i = 0; i < 5; i++) fake[i].bp_info = {0x2000u + 4u * (u32)i, 0, X86_BREAKPOINT_LEN_4, X86_BREAKPOINT_WRITE};
  unsigned long flags;
  // Debug registers belong to a CPU: with interrupts off the task cannot be moved or preempted
  // between a claim and the checks on it.
  local_irq_save(flags);
  for (int i = 0; i < 4; i++) KT_EXPECT_EQ(t, x86_debugreg_slot_claim(&fake[i]), 0);
  KT_EXPECT_EQ(t, x86_debugreg_slot_claim(&fake[4]), -EBUSY);
  KT_EXPECT_EQ(t, read_db0(), 0x2000ul);
  KT_EXPECT_EQ(t, x86_debugreg_slot_event(2), &fake[2]);
  // Four nibbles of 0xd, the four global enable bits 0xaa and the exact bit 0x200.
  KT_EXPECT_EQ(t, cpu_dr7, 0xdddd02aaul);
  // Clears the register without telling the kernel, so the next read shows 0x2000 only if the
  // restore wrote it again.
  __asm__ __volatile__("movl %0, %%db0" ::"r"(0ul));
  hw_breakpoint_restore();
  KT_EXPECT_EQ(t, read_db0(), 0x2000ul);
  x86_debugreg_slot_release(&fake[1]);
  // Slot 1 loses its nibble at bits 20-23 and its enable bit 3: 0xaa becomes 0xa2.
  KT_EXPECT_EQ(t, cpu_dr7, 0xdd0d00a2ul);  // bit 9 goes with it
  KT_EXPECT_EQ(t, x86_debugreg_slot_claim(&fake[4]), 0);
  KT_EXPECT_EQ(t, x86_debugreg_slot_event(1), &fake[4]);
  // fake[1] is left out because it was released above and fake[4] now holds its slot.
  static const int rest[] = {0, 2, 3, 4};
  for (int i : rest) x86_debugreg_slot_release(&fake[i]);
  KT_EXPECT_EQ(t, cpu_dr7, 0ul);
  local_irq_restore(flags);
}

// Volatile keeps each access a real memory access in program order, which the trap counts in
// wide_kernel_breakpoint depend on.
volatile u32 watched[4];

// Index 4 wraps to watched[0], so a fifth request is a valid one and can fail only for want of a
// slot. The result may be an error pointer; on success the caller must unregister it.
struct perf_event *task_bp(int i, struct task_struct *task, u32 kind = HW_BREAKPOINT_W) {
  struct perf_open_attr a = bp_attr((unsigned long)&watched[i & 3], 4, kind);
  return register_user_hw_breakpoint(&a, nullptr, nullptr, task);
}

// Gives slot_accounting a second task that stays alive until kthread_stop and writes to none of
// the watched words.
int sleeper(void *) {
  while (!kthread_should_stop()) schedule_timeout_interruptible(10);
  return 0;
}

// Four of one task fill the slots, a fifth and a CPU-bound one fail; two
// tasks of two each leave two for CPU-bound ones; changing the kind keeps
// the count.
void slot_accounting(struct ktest *t) {
  struct perf_open_attr wa = bp_attr((unsigned long)&watched[0], 4, HW_BREAKPOINT_W);
  // Entry 4 stays null, which is why the cleanup loop tests for null as well as for error
  // pointers.
  struct perf_event *bps[5] = {};
  for (int i = 0; i < 4; i++) {
    bps[i] = task_bp(i, current_task);
    KT_EXPECT_FALSE(t, IS_ERR(bps[i]));
  }
  KT_EXPECT_EQ(t, PTR_ERR(task_bp(4, current_task)), -ENOSPC);
  // A CPU-bound breakpoint must fit beside the fullest task: 4 + 1 exceeds the four slots.
  KT_EXPECT_EQ(t, PTR_ERR(register_wide_hw_breakpoint(&wa, nullptr, nullptr)), -ENOSPC);
  // A kind change: the slot stays taken, none is freed.
  struct perf_open_attr rw = *perf_event_attr_of(bps[3]);
  // Only the kind differs from the running breakpoint's attributes; address and length stay.
  rw.bp_kind = HW_BREAKPOINT_RW;
  KT_EXPECT_EQ(t, modify_user_hw_breakpoint(bps[3], &rw), 0);
  KT_EXPECT_EQ(t, perf_bp_info(bps[3])->type, X86_BREAKPOINT_RW);
  KT_EXPECT_EQ(t, PTR_ERR(task_bp(4, current_task)), -ENOSPC);
  unregister_hw_breakpoint(bps[2]);
  unregister_hw_breakpoint(bps[3]);

  // From here each task holds two. Tasks do not add up, since one runs at a time on a CPU: the
  // larger count, 2, plus two wide breakpoints makes 4.
  struct task_struct *other = kthread_run(sleeper, nullptr, "bp-sleeper");
  KT_ASSERT_TRUE(t, !IS_ERR(other));
  bps[2] = task_bp(2, other);
  bps[3] = task_bp(3, other);
  KT_EXPECT_FALSE(t, IS_ERR(bps[2]));
  KT_EXPECT_FALSE(t, IS_ERR(bps[3]));
  struct perf_event **w1 = register_wide_hw_breakpoint(&wa, nullptr, nullptr);
  struct perf_event **w2 = register_wide_hw_breakpoint(&wa, nullptr, nullptr);
  KT_EXPECT_FALSE(t, IS_ERR(w1));
  KT_EXPECT_FALSE(t, IS_ERR(w2));
  KT_EXPECT_EQ(t, PTR_ERR(register_wide_hw_breakpoint(&wa, nullptr, nullptr)), -ENOSPC);
  // The limit holds from the task's side too: a third one for this task plus the two wide ones
  // would need 5.
  KT_EXPECT_EQ(t, PTR_ERR(task_bp(1, other)), -ENOSPC);
  if (!IS_ERR(w1)) unregister_wide_hw_breakpoint(w1);
  if (!IS_ERR(w2)) unregister_wide_hw_breakpoint(w2);
  for (auto *bp : bps)
    if (bp && !IS_ERR(bp)) unregister_hw_breakpoint(bp);
  kthread_stop(other);
  KT_EXPECT_EQ(t, cpu_dr7, 0ul);
}

// The kernel debugger's reservation: a CPU-bound slot taken without the
// mutex counts like any other, and goes back with its release.
void debugger_reservation(struct ktest *t) {
  // Static and so zeroed; the kind and the null task, which makes it CPU-bound, are the fields set
  // before the reservation.
  static struct perf_event dbg;
  dbg.attr.bp_kind = HW_BREAKPOINT_W;
  dbg.task = nullptr;
  struct perf_open_attr wa = bp_attr((unsigned long)&watched[0], 4, HW_BREAKPOINT_W);
  KT_ASSERT_EQ(t, hw_bp_debugger_reserve(&dbg), 0);
  struct perf_event **w[3];
  for (auto &x : w) {
    x = register_wide_hw_breakpoint(&wa, nullptr, nullptr);
    KT_EXPECT_TRUE(t, !IS_ERR(x));
  }
  // One reserved slot and three wide breakpoints make 4, so a fourth wide one has no room until
  // the release below.
  KT_EXPECT_EQ(t, PTR_ERR(register_wide_hw_breakpoint(&wa, nullptr, nullptr)), -ENOSPC);
  KT_EXPECT_EQ(t, hw_bp_debugger_release(&dbg), 0);
  struct perf_event **last = register_wide_hw_breakpoint(&wa, nullptr, nullptr);
  KT_EXPECT_TRUE(t, !IS_ERR(last));
  if (!IS_ERR(last)) unregister_wide_hw_breakpoint(last);
  for (auto x : w)
    if (!IS_ERR(x)) unregister_wide_hw_breakpoint(x);
  KT_EXPECT_EQ(t, cpu_dr7, 0ul);
}

volatile int hits;  // changed by the trap
volatile unsigned long hit_addr;
volatile bool hit_in_kernel;
// Runs inside the debug trap, so it only records what it saw; the case checks the values
// afterwards.
void count_hit(struct perf_event *, void *data, struct saved_regs *regs) {
  hits++;
  hit_addr = (unsigned long)((struct perf_sample_info *)data)->addr;
  hit_in_kernel = !user_mode(regs);
}

// A kernel-wide write breakpoint on a kernel variable: one report per write,
// none for its neighbour, a count by the core, nothing once unregistered.
void wide_kernel_breakpoint(struct ktest *t) {
  struct perf_open_attr a = bp_attr((unsigned long)&watched[1], 4, HW_BREAKPOINT_W, 1);
  hits = 0;
  struct perf_event **w = register_wide_hw_breakpoint(&a, count_hit, nullptr);
  KT_ASSERT_TRUE(t, !IS_ERR(w));
  // The exact bit is set while a slot is in use, so this shows the breakpoint is armed on this CPU
  // before the writes.
  KT_EXPECT_NE(t, cpu_dr7 & 0x200ul, 0ul);
  watched[1] = 7;
  watched[0] = 1;
  watched[2] = 1;
  // Loads and stores the watched word, but a write breakpoint reports only the store: with the
  // first write that makes 2 hits. Data breakpoints trap right after the writing instruction, so
  // hits is current by the next check.
  watched[1] = watched[1] + 1;
  KT_EXPECT_EQ(t, hits, 2);
  KT_EXPECT_EQ(t, hit_addr, (unsigned long)&watched[1]);
  KT_EXPECT_TRUE(t, hit_in_kernel);
  u64 en = 0, run = 0;
  // The event's own count must agree with the number of handler calls.
  KT_EXPECT_EQ(t, perf_event_read_value(*w, &en, &run), 2ull);
  unregister_wide_hw_breakpoint(w);
  watched[1] = 9;
  KT_EXPECT_EQ(t, hits, 2);
  KT_EXPECT_EQ(t, cpu_dr7, 0ul);
}

// Modules reach the DR7 value this CPU runs with.
void exports(struct ktest *t) {
  static const struct ktest_export list[] = {KTEST_EXPORT(cpu_dr7)};
  ktest_expect_exported(t, list);
}

// debug_registers needs DR7 to be 0 when it starts, so a case added before it must release each
// breakpoint it takes.
const struct ktest_case cases[] = {
    {"dr7_encoding", dr7_encoding},
    {"request_checks", request_checks},
    {"debug_registers", debug_registers},
    {"slot_accounting", slot_accounting},
    {"debugger_reservation", debugger_reservation},
    {"wide_kernel_breakpoint", wide_kernel_breakpoint},
    {"exports", exports},
};

}  // namespace

KTEST_SUITE(hw_breakpoint, cases);
