// Exception entry and trap handlers: each vector reaches its handler with
// its error code, kernel faults go through the exception table or the test
// hook, the frame survives the round trip, and the reports read as they
// should.
#include "nolvo/kernel.h"
#include "nolvo/bug.h"
#include "nolvo/console.h"
#include "nolvo/ktest.h"
#include "nolvo/ktest_capture.h"
#include "nolvo/ktest_usermem.h"
#include "nolvo/string.h"
#include "nolvo/sched.h"
#include "nolvo/x86/desc.h"
#include "nolvo/x86/extable.h"
#include "nolvo/x86/idt.h"
#include "nolvo/x86/processor.h"
#include "nolvo/x86/segment.h"
#include "nolvo/x86/set_memory.h"
#include "nolvo/x86/tlbflush.h"
#include "nolvo/x86/traps.h"

namespace {

// ---- console capture --------------------------------------------------------

char cap_buf[4096];
struct ktest_capture capture;
#define cap_len (capture.len)

void cap_start() { ktest_capture_begin(&capture, cap_buf, sizeof(cap_buf)); }
void cap_stop() { ktest_capture_end(&capture); }

unsigned int count_of(const char *hay, const char *needle) {
  unsigned int n = 0;
  size_t len = strlen(needle);
  for (const char *p = hay; (p = strstr(p, needle)); p += len) n++;
  return n;
}

} // namespace

// ---- faulting instructions, each at a known address ---------------------------

extern "C" {
void kt_divide_fn(void *);
void kt_ud2_fn(void *);
void kt_ud0_fn(void *);
void kt_bad_ds_fn(void *);
void kt_null_ss_fn(void *);
void kt_int3_fn(void *);
void kt_into_fn(void *);
void kt_bound_fn(void *);
void kt_load_ds38_fn(void *);
void kt_load_ss38_fn(void *);
void kt_int40_fn(void *);
extern const char kt_divide_insn[], kt_ud2_insn[], kt_ud0_insn[], kt_bad_ds_insn[], kt_null_ss_insn[],
    kt_int3_after[], kt_into_after[], kt_bound_insn[], kt_load_ds38_insn[], kt_load_ss38_insn[],
    kt_gp_hint_insn[], kt_gp_nohint_insn[];
}

__asm__(".text\n"
        "kt_divide_fn:\n\tpushl %ebx\n\txorl %edx, %edx\n\tmovl $1, %eax\n\txorl %ebx, %ebx\n"
        "kt_divide_insn:\n\tdivl %ebx\n\tpopl %ebx\n\tret\n"
        "kt_ud2_fn:\nkt_ud2_insn:\n\t.byte 0x0f, 0x0b\n\tret\n"
        "kt_ud0_fn:\nkt_ud0_insn:\n\t.byte 0x0f, 0xff, 0xc0\n\tret\n"
        "kt_bad_ds_fn:\n\tmovl $0x1230, %eax\nkt_bad_ds_insn:\n\tmovl %eax, %ds\n\tret\n"
        "kt_null_ss_fn:\n\txorl %eax, %eax\nkt_null_ss_insn:\n\tmovl %eax, %ss\n\tret\n"
        "kt_int3_fn:\n\tint3\nkt_int3_after:\n\tret\n"
        "kt_into_fn:\n\tmovl $0x7fffffff, %eax\n\taddl $1, %eax\n\tinto\nkt_into_after:\n\tret\n"
        "kt_bound_fn:\n\tsubl $8, %esp\n\tmovl $10, (%esp)\n\tmovl $20, 4(%esp)\n\tmovl $30, %eax\n"
        "kt_bound_insn:\n\tboundl %eax, (%esp)\n\taddl $8, %esp\n\tret\n"
        "kt_load_ds38_fn:\n\tmovl $0x38, %eax\nkt_load_ds38_insn:\n\tmovl %eax, %ds\n\tret\n"
        "kt_load_ss38_fn:\n\tmovl $0x38, %eax\nkt_load_ss38_insn:\n\tmovl %eax, %ss\n\tret\n"
        "kt_int40_fn:\n\tint $0x40\n\tret\n"
        "kt_gp_hint_insn:\n\tmovl 0x14(%ebx,%ecx,4), %eax\n"
        "kt_gp_nohint_insn:\n\t.byte 0x64, 0x65, 0x8b, 0x03\n");

// ---- the vectors and their error codes ---------------------------------------

struct trap_case {
  const char *name;
  void (*fn)(void *);
  int vector;
  unsigned long error_code;
  const char *ip;  // where the frame's ip must point
  bool records;    // the handler records the trap in the task before the report
};

static void t_vectors_and_error_codes(struct ktest *t) {
  static const trap_case cases[] = {
      {"divide error", kt_divide_fn, X86_TRAP_DE, 0, kt_divide_insn, true},
      {"ud2 outside the trap-site table", kt_ud2_fn, X86_TRAP_UD, 0, kt_ud2_insn, true},
      {"ud0", kt_ud0_fn, X86_TRAP_UD, 0, kt_ud0_insn, true},
      {"selector beyond the GDT", kt_bad_ds_fn, X86_TRAP_GP, 0x1230, kt_bad_ds_insn, true},
      {"null stack segment", kt_null_ss_fn, X86_TRAP_GP, 0, kt_null_ss_insn, true},
      {"int3 (trap: ip after it)", kt_int3_fn, X86_TRAP_BP, 0, kt_int3_after, false},
      {"into with overflow", kt_into_fn, X86_TRAP_OF, 0, kt_into_after, true},
      {"bound out of range", kt_bound_fn, X86_TRAP_BR, 0, kt_bound_insn, true},
  };
  for (const auto &c : cases) {
    struct ktest_trap_info info;
    current_task->thread.trap_number = 0xdead;
    bool hit = ktest_expect_trap(c.vector, c.fn, nullptr, &info);
    if (!hit) {
      KT_FAIL(t, "%s: no trap %d", c.name, c.vector);
      continue;
    }
    KT_EXPECT_EQ(t, info.vector, c.vector);
    KT_EXPECT_EQ(t, info.error_code, c.error_code);
    KT_EXPECT_EQ(t, info.ip, (unsigned long)c.ip);
    // Kernel faults record their trap number before the report.
    if (c.records) KT_EXPECT_EQ(t, current_task->thread.trap_number, (unsigned long)c.vector);
  }
}

// A not-present data segment in a spare GDT slot: loading it into DS is
// "segment not present", into SS "stack segment"; the selector is the
// error code.
static void t_segment_not_present_and_stack(struct ktest *t) {
  constexpr unsigned int slot = 7;  // selector 0x38, unused
  u64 saved = gdt_page[slot];
  gdt_page[slot] = gdt_entry(0xc012, 0, 0xfffff);  // writable data, DPL 0, not present
  struct ktest_trap_info info;
  KT_EXPECT_TRUE(t, ktest_expect_trap(X86_TRAP_NP, kt_load_ds38_fn, nullptr, &info));
  KT_EXPECT_EQ(t, info.error_code, 0x38UL);
  KT_EXPECT_EQ(t, info.ip, (unsigned long)kt_load_ds38_insn);
  KT_EXPECT_TRUE(t, ktest_expect_trap(X86_TRAP_SS, kt_load_ss38_fn, nullptr, &info));
  KT_EXPECT_EQ(t, info.error_code, 0x38UL);
  KT_EXPECT_EQ(t, info.ip, (unsigned long)kt_load_ss38_insn);
  gdt_page[slot] = saved;
}

// ---- warnings and assertions -------------------------------------------------

static volatile int kt_true = 1;
static int kt_after_warning;

static void warn_fn(void *) {
  WARN_ON(kt_true);
  kt_after_warning = 1;
}

static void warn_once_fn(void *) { WARN_ON_ONCE(kt_true); }
static void bug_fn(void *) { BUG(); }

static void t_warning_site_resumes(struct ktest *t) {
  kt_after_warning = 0;
  cap_start();
  bool trapped = ktest_expect_trap(-1, warn_fn, nullptr, nullptr);
  cap_stop();
  KT_EXPECT_FALSE(t, trapped);
  KT_EXPECT_EQ(t, kt_after_warning, 1);
  KT_EXPECT_EQ(t, count_of(cap_buf, "WARNING: CPU: 0 PID: "), 1u);

  // A once-only site reports the first time only.
  cap_start();
  for (int i = 0; i < 3; i++) KT_EXPECT_FALSE(t, ktest_expect_trap(-1, warn_once_fn, nullptr, nullptr));
  cap_stop();
  KT_EXPECT_EQ(t, count_of(cap_buf, "WARNING: CPU: 0 PID: "), 1u);
}

static void t_assertion_site_is_fatal(struct ktest *t) {
  struct ktest_trap_info info;
  cap_start();
  bool trapped = ktest_expect_trap(X86_TRAP_UD, bug_fn, nullptr, &info);
  cap_stop();
  KT_EXPECT_TRUE(t, trapped);
  KT_EXPECT_EQ(t, count_of(cap_buf, "Kernel BUG at "), 1u);
  KT_EXPECT_EQ(t, count_of(cap_buf, "WARNING:"), 0u);
}

// ---- exception-table fixups and the frame round trip --------------------------

struct gp_probe {
  unsigned long ax, bx, cx, dx, si, di, bp;
  u16 ds, es, fs, gs;
};

// Loads known values, faults with #GP on a guarded instruction whose fixup
// kind puts the trap number in ax, and records the registers afterwards.
static void gp_fixup_fn(void *arg) {
  struct gp_probe *p = (struct gp_probe *)arg;
  __asm__ __volatile__(
      "pushl %%ebp\n\t"
      "pushl %%ebx\n\t"
      "pushl %%eax\n\t"  // the probe
      "movl $0x11111111, %%ebx\n\t"
      "movl $0x22222222, %%ecx\n\t"
      "movl $0x33333333, %%edx\n\t"
      "movl $0x44444444, %%esi\n\t"
      "movl $0x55555555, %%edi\n\t"
      "movl $0x66666666, %%ebp\n\t"
      "movl $0x1230, %%eax\n"
      "1:\tmovl %%eax, %%ds\n"
      "2:\n\t"
      "xchgl %%eax, (%%esp)\n\t"  // probe back in eax, ax result on the stack
      "movl %%ebx, 4(%%eax)\n\t"
      "movl %%ecx, 8(%%eax)\n\t"
      "movl %%edx, 12(%%eax)\n\t"
      "movl %%esi, 16(%%eax)\n\t"
      "movl %%edi, 20(%%eax)\n\t"
      "movl %%ebp, 24(%%eax)\n\t"
      "movw %%ds, 28(%%eax)\n\t"
      "movw %%es, 30(%%eax)\n\t"
      "movw %%fs, 32(%%eax)\n\t"
      "movw %%gs, 34(%%eax)\n\t"
      "popl %%ecx\n\t"
      "movl %%ecx, 0(%%eax)\n\t"
      "popl %%ebx\n\t"
      "popl %%ebp\n\t"
      ".pushsection .fixup, \"ax\"\n"
      "3:\tjmp 2b\n\t"
      ".popsection\n" EXTABLE_FAULT_ASM("1b", "3b")
      : "+a"(p)
      :
      : "ecx", "edx", "esi", "edi", "memory");
}

static void t_fixup_keeps_registers(struct ktest *t) {
  struct gp_probe p = {};
  u16 ds, es, fs, gs;
  __asm__ __volatile__("movw %%ds, %0; movw %%es, %1; movw %%fs, %2; movw %%gs, %3"
                       : "=m"(ds), "=m"(es), "=m"(fs), "=m"(gs));
  KT_EXPECT_FALSE(t, ktest_expect_trap(-1, gp_fixup_fn, &p, nullptr));
  KT_EXPECT_EQ(t, p.ax, (unsigned long)X86_TRAP_GP);  // the fixup kind's answer
  KT_EXPECT_EQ(t, p.bx, 0x11111111UL);
  KT_EXPECT_EQ(t, p.cx, 0x22222222UL);
  KT_EXPECT_EQ(t, p.dx, 0x33333333UL);
  KT_EXPECT_EQ(t, p.si, 0x44444444UL);
  KT_EXPECT_EQ(t, p.di, 0x55555555UL);
  KT_EXPECT_EQ(t, p.bp, 0x66666666UL);
  KT_EXPECT_EQ(t, p.ds, ds);
  KT_EXPECT_EQ(t, p.es, es);
  KT_EXPECT_EQ(t, p.fs, fs);
  KT_EXPECT_EQ(t, p.gs, gs);
}

// A handler on a spare vector that writes selectors the processor refuses
// into the frame: the exit path's guarded pops turn them into 0.
extern "C" void kt_bad_selector_handler(struct saved_regs *regs, unsigned long error_code) {
  regs->fs = 0xfff8;
  regs->gs = 0xfff8;
}
extern "C" void kt_vector41_stub(void);
__asm__(".text\n"
        "kt_vector41_stub:\n\tcld\n\tpushl $0\n\tpushl $kt_bad_selector_handler\n\tjmp handle_exception\n");

static void t_exit_turns_bad_selectors_into_null(struct ktest *t) {
  gate_desc saved = idt_table[0x41];
  x86_pages_make_writable((unsigned long)idt_table, 1);
  idt_set_gate(0x41, (const void *)kt_vector41_stub, __KERNEL_CS, GATE_ATTR_INTR);
  u16 fs = 0xffff, gs = 0xffff;
  // FS starts as a valid selector other than 0.
  __asm__ __volatile__("movl %0, %%fs" : : "r"((unsigned long)__USER_DS));
  __asm__ __volatile__("int $0x41\n\tmovw %%fs, %0\n\tmovw %%gs, %1" : "=r"(fs), "=r"(gs) : : "memory");
  __asm__ __volatile__("movl %0, %%fs" : : "r"(0UL));
  __asm__ __volatile__("movl %0, %%gs" : : "r"((unsigned long)__KERNEL_STACK_CANARY));
  idt_table[0x41] = saved;
  x86_pages_make_readonly((unsigned long)idt_table, 1);
  KT_EXPECT_EQ(t, fs, 0);
  KT_EXPECT_EQ(t, gs, 0);
}

// ---- breakpoint and the text-poke emulation ------------------------------------

extern "C" {
void kt_poke_jmp_fn(void *);
void kt_poke_call_fn(void *);
void kt_poke_ret_fn(void *);
extern const char kt_poke_jmp_site[], kt_poke_jmp_target[], kt_poke_call_site[], kt_poke_ret_site[];
void kt_poke_callee(void);
int kt_poke_result;
int kt_poke_calls;
}

// Each site is an INT3 followed by the rest of a 5-byte instruction.
__asm__(".text\n"
        "kt_poke_jmp_fn:\n\tmovl $1, kt_poke_result\n"
        "kt_poke_jmp_site:\n\tint3\n\t.byte 0x90, 0x90, 0x90, 0x90\n"
        "\tmovl $2, kt_poke_result\n\tret\n"
        "kt_poke_jmp_target:\n\tmovl $3, kt_poke_result\n\tret\n"
        "kt_poke_call_fn:\n"
        "kt_poke_call_site:\n\tint3\n\t.byte 0x90, 0x90, 0x90, 0x90\n"
        "\tmovl $4, kt_poke_result\n\tret\n"
        "kt_poke_callee:\n\tincl kt_poke_calls\n\tret\n"
        "kt_poke_ret_fn:\n\tcall 1f\n\tmovl $5, kt_poke_result\n\tret\n"
        "1:\n"
        "kt_poke_ret_site:\n\tint3\n\tmovl $6, kt_poke_result\n\tret\n");

static text_poke_patch poke_record(const char *site, u8 len, u8 opcode, const void *target) {
  text_poke_patch p = {};
  p.rel_addr = (s32)((unsigned long)site - 0xc1000000UL);
  p.len = len;
  p.opcode = opcode;
  p.disp = target ? (s32)((unsigned long)target - ((unsigned long)site + len)) : 0;
  return p;
}

static void t_text_poke_emulation(struct ktest *t) {
  // One record, then a sorted table of three.
  text_poke_patch single[1] = {poke_record(kt_poke_jmp_site, 5, 0xe9, kt_poke_jmp_target)};
  text_poke_vector desc = {single, 1, 1};
  text_poke_descriptor = &desc;
  kt_poke_result = 0;
  KT_EXPECT_FALSE(t, ktest_expect_trap(-1, kt_poke_jmp_fn, nullptr, nullptr));
  KT_EXPECT_EQ(t, kt_poke_result, 3);
  KT_EXPECT_EQ(t, desc.users, 1);  // back to its value after the lookup

  text_poke_patch table[3] = {
      poke_record(kt_poke_jmp_site, 5, 0xe9, kt_poke_jmp_target),
      poke_record(kt_poke_call_site, 5, 0xe8, (const void *)kt_poke_callee),
      poke_record(kt_poke_ret_site, 1, 0xc3, nullptr),
  };
  // Sort by address (the three sites are laid out in this order).
  KT_ASSERT_TRUE(t, table[0].rel_addr < table[1].rel_addr && table[1].rel_addr < table[2].rel_addr);
  desc = {table, 3, 1};
  kt_poke_result = 0;
  kt_poke_calls = 0;
  // CALL: the emulation pushes the return address on the interrupted stack.
  KT_EXPECT_FALSE(t, ktest_expect_trap(-1, kt_poke_call_fn, nullptr, nullptr));
  KT_EXPECT_EQ(t, kt_poke_calls, 1);
  KT_EXPECT_EQ(t, kt_poke_result, 4);
  // RET: returns to the caller of the site's function.
  KT_EXPECT_FALSE(t, ktest_expect_trap(-1, kt_poke_ret_fn, nullptr, nullptr));
  KT_EXPECT_EQ(t, kt_poke_result, 5);
  KT_EXPECT_FALSE(t, ktest_expect_trap(-1, kt_poke_jmp_fn, nullptr, nullptr));
  KT_EXPECT_EQ(t, kt_poke_result, 3);

  // A use counter of 0 means nothing is being patched: a plain int3.
  desc.users = 0;
  struct ktest_trap_info info;
  KT_EXPECT_TRUE(t, ktest_expect_trap(X86_TRAP_BP, kt_poke_jmp_fn, nullptr, &info));
  KT_EXPECT_EQ(t, info.ip, (unsigned long)kt_poke_jmp_site + 1);
  text_poke_descriptor = nullptr;
}

// ---- device not available, debug, math, spurious vectors ----------------------

static void fnop_fn(void *) { __asm__ __volatile__("fnop"); }

static void t_device_not_available_clears_ts(struct ktest *t) {
  unsigned long cr0 = read_cr0();
  __asm__ __volatile__("mov %0, %%cr0" : : "r"(cr0 | 0x8));
  cap_start();
  bool trapped = ktest_expect_trap(-1, fnop_fn, nullptr, nullptr);
  cap_stop();
  KT_EXPECT_FALSE(t, trapped);
  KT_EXPECT_EQ(t, read_cr0() & 0x8, 0UL);
  KT_EXPECT_EQ(t, count_of(cap_buf, "CR0.TS was set"), 1u);
  __asm__ __volatile__("mov %0, %%cr0" : : "r"(cr0));
}

static void single_step_fn(void *) {
  __asm__ __volatile__("pushfl\n\torl $0x100, (%%esp)\n\tpopfl\n\tnop\n\tnop" ::: "memory", "cc");
}

static void t_debug_single_step(struct ktest *t) {
  struct ktest_trap_info info;
  KT_EXPECT_TRUE(t, ktest_expect_trap(X86_TRAP_DB, single_step_fn, nullptr, &info));
  KT_EXPECT_NE(t, info.error_code & 0x4000UL, 0UL);  // DR6 single-step bit
  KT_EXPECT_EQ(t, native_save_fl() & X86_EFLAGS_TF, 0UL);
}

static void x87_divide_by_zero_fn(void *) {
  u16 cw = 0x037b;  // all exceptions masked except divide by zero
  u32 zero = 0;     // 0.0f
  __asm__ __volatile__("fninit\n\tfldcw %0\n\tfld1\n\tfdivs %1\n\tfwait" : : "m"(cw), "m"(zero));
}

static void t_math_error(struct ktest *t) {
  struct ktest_trap_info info;
  KT_EXPECT_TRUE(t, ktest_expect_trap(X86_TRAP_MF, x87_divide_by_zero_fn, nullptr, &info));
  __asm__ __volatile__("fnclex\n\tfninit");
}

// An external vector nobody claimed goes through the interrupt entry: it is
// reported and execution goes on.
static void t_unclaimed_vector(struct ktest *t) {
  cap_start();
  kt_int40_fn(nullptr);
  cap_stop();
  KT_EXPECT_EQ(t, count_of(cap_buf, "No irq handler for vector"), 1u);
}

// The nesting count comes back as it was; the need-resched bit is left out,
// since a tick meanwhile may set it.
static void t_software_nmi_returns(struct ktest *t) {
  u32 count = preempt_count_nesting();
  KT_EXPECT_FALSE(t, ktest_expect_trap(-1, [](void *) { __asm__ __volatile__("int $2"); }, nullptr, nullptr));
  KT_EXPECT_EQ(t, preempt_count_nesting(), count);
}

// ---- the table itself ----------------------------------------------------------

static bool page_writable(unsigned long addr) {
  unsigned int level;
  pte_t *pte = lookup_address(addr, &level);
  return pte && (*pte & _PAGE_PRESENT) && (*pte & _PAGE_RW);
}

static unsigned long gate_offset(const gate_desc &g) { return g.offset_low | ((unsigned long)g.offset_high << 16); }

static void t_idt_layout(struct ktest *t) {
  // The processor reads the table through its read-only alias in the CPU
  // entry area; the table's own page is read-only as well.
  struct desc_ptr cur;
  store_idt(&cur);
  KT_EXPECT_EQ(t, cur.address, (u32)cpu_entry_area_idt());
  KT_EXPECT_EQ(t, cur.size, (u16)0x7ff);
  KT_EXPECT_FALSE(t, page_writable((unsigned long)idt_table));
  KT_EXPECT_FALSE(t, page_writable(cpu_entry_area_idt()));

  KT_EXPECT_EQ(t, idt_table[X86_TRAP_PF].type_attr, (u8)0x8e);
  KT_EXPECT_EQ(t, idt_table[X86_TRAP_PF].segment, (u16)__KERNEL_CS);
  KT_EXPECT_EQ(t, gate_offset(idt_table[X86_TRAP_PF]), (unsigned long)asm_x86_page_fault_handler);
  // User code may raise int3 and into.
  KT_EXPECT_EQ(t, idt_table[X86_TRAP_BP].type_attr, (u8)0xee);
  KT_EXPECT_EQ(t, idt_table[X86_TRAP_OF].type_attr, (u8)0xee);
  KT_EXPECT_EQ(t, idt_table[X86_TRAP_GP].type_attr, (u8)0x8e);
  // The double fault switches tasks.
  KT_EXPECT_EQ(t, idt_table[X86_TRAP_DF].type_attr, (u8)0x85);
  KT_EXPECT_EQ(t, idt_table[X86_TRAP_DF].segment, (u16)__DOUBLEFAULT_TSS);
  // No handler: not present.
  static const unsigned int absent[] = {18, 20, 21, 31};
  for (unsigned int v : absent) KT_EXPECT_EQ(t, idt_table[v].type_attr & 0x80, 0);
  // The catch-all stubs are 8 bytes apart.
  KT_EXPECT_EQ(t, gate_offset(idt_table[0x20]), (unsigned long)unknown_vector_stubs[0]);
  KT_EXPECT_EQ(t, gate_offset(idt_table[0xfd]), (unsigned long)unknown_vector_stubs[0xfd - 0x20]);
  // Exception stubs are 16 bytes each.
  KT_EXPECT_EQ(t, (unsigned long)asm_trap_debug - (unsigned long)asm_trap_divide_error, 16UL);
  // The double-fault task's descriptor: an available 32-bit TSS.
  KT_EXPECT_EQ(t, (unsigned int)((gdt_page[GDT_ENTRY_DOUBLEFAULT_TSS] >> 40) & 0xff), 0x89u);
  u16 tr;
  __asm__ __volatile__("str %0" : "=r"(tr));
  KT_EXPECT_EQ(t, tr, (u16)GDT_ENTRY_TSS_SEL);
}

// ---- report texts ---------------------------------------------------------------

static void t_general_protection_message(struct ktest *t) {
  struct saved_regs regs = {};
  regs.ip = (unsigned long)kt_bad_ds_insn;
  regs.cs = __KERNEL_CS;
  char buf[GP_MSG_SIZE];
  gp_fault_message(&regs, 0x1230, buf);
  KT_EXPECT_STREQ(t, buf, "segment-related general protection fault");
  // A zero error code: the decoded instruction's memory operand is named.
  regs.ip = (unsigned long)kt_gp_hint_insn;
  regs.ds = regs.es = __USER_DS;
  regs.bx = 0x12345670;
  regs.cx = 2;
  gp_fault_message(&regs, 0, buf);
  KT_EXPECT_STREQ(t, buf, "general protection fault, maybe for address 0x1234568c");
  // An operand that cannot be formed (two segment overrides) keeps the plain text.
  regs.ip = (unsigned long)kt_gp_nohint_insn;
  gp_fault_message(&regs, 0, buf);
  KT_EXPECT_STREQ(t, buf, "general protection fault");
}

// CLI and STI of a task with emulated I/O privilege 3 are skipped, with one warning.
static void t_cli_sti_emulated(struct ktest *t) {
  constexpr unsigned long code = 0x10000000UL;
  ktest_user_window w(t, code, 2);
  if (!w) return;
  static const u8 prog[] = {0xfa, 0xfb, 0xfa, 0x0f, 0x0b};  // cli; sti; cli; ud2
  memcpy(&w.obj<u8>(0), prog, sizeof(prog));
  struct x86_thread_state &th = current_task->thread;
  unsigned int saved_level = th.io_privilege_emulated, saved_warned = th.cli_sti_warned;
  th.io_privilege_emulated = 3;
  th.cli_sti_warned = 0;
  struct ktest_trap_info info;
  bool back = ktest_user_run(code, code + 0x2000 - 16, nullptr, &info);
  unsigned int warned = th.cli_sti_warned;
  th.io_privilege_emulated = saved_level;
  th.cli_sti_warned = saved_warned;
  KT_ASSERT_TRUE(t, back);
  KT_EXPECT_EQ(t, info.vector, X86_TRAP_UD);
  KT_EXPECT_EQ(t, info.ip, code + 3);
  KT_EXPECT_EQ(t, warned, 1u);
}

static void t_oops_header_and_registers(struct ktest *t) {
  struct saved_regs regs = {};
  regs.ax = 0xa1;
  regs.bx = 0xb2;
  regs.cx = 0xc3;
  regs.dx = 0xd4;
  regs.ip = (unsigned long)kt_divide_insn;
  regs.cs = __KERNEL_CS;
  regs.ds = regs.es = __USER_DS;
  regs.ss = __KERNEL_DS;
  regs.flags = 0x246;
  cap_start();
  int sig = __x86_die("Oops", &regs, 0x10002);
  cap_stop();
  KT_EXPECT_EQ(t, sig, 11);
  KT_EXPECT_TRUE(t, strstr(cap_buf, "Oops: 0002 [#") != nullptr);
  KT_EXPECT_TRUE(t, strstr(cap_buf, "EAX: 000000a1 EBX: 000000b2 ECX: 000000c3 EDX: 000000d4\n") != nullptr);
  KT_EXPECT_TRUE(t, strstr(cap_buf, "DS: 007b ES: 007b FS: 0000 ") != nullptr);
  KT_EXPECT_TRUE(t, strstr(cap_buf, "EFLAGS: 00000246\n") != nullptr);
  KT_EXPECT_TRUE(t, strstr(cap_buf, "CR0: ") != nullptr);  // kernel frames: full mode
}

static const struct ktest_case traps_cases[] = {
    KTEST_CASE(t_vectors_and_error_codes),
    KTEST_CASE(t_segment_not_present_and_stack),
    KTEST_CASE(t_warning_site_resumes),
    KTEST_CASE(t_assertion_site_is_fatal),
    KTEST_CASE(t_fixup_keeps_registers),
    KTEST_CASE(t_exit_turns_bad_selectors_into_null),
    KTEST_CASE(t_text_poke_emulation),
    KTEST_CASE(t_device_not_available_clears_ts),
    KTEST_CASE(t_debug_single_step),
    KTEST_CASE(t_math_error),
    KTEST_CASE(t_unclaimed_vector),
    KTEST_CASE(t_software_nmi_returns),
    KTEST_CASE(t_idt_layout),
    KTEST_CASE(t_general_protection_message),
    KTEST_CASE(t_cli_sti_emulated),
    KTEST_CASE(t_oops_header_and_registers),
};
KTEST_SUITE(traps, traps_cases);

// ---- the double fault -------------------------------------------------------------
//
// A double fault cannot be survived, so this suite is not part of the test
// run: it ends the boot.  Run it with
//   python3 tools/run-qemu.py --kernel build/nolvo-boot.elf --suite double_fault --verbose
// and expect "traps: PANIC: double fault, error_code: 0x0", "double fault: 0000 [#1]"
// with "EIP: " and the int3's address (noted first) and "ESP: e0000ff0",
// and the run ending in "# aborted: kernel oops".

extern "C" const char double_fault_site[];

static void t_double_fault_report(struct ktest *t) {
  ktest_note("double fault at 0x%lx", (unsigned long)double_fault_site);
  // An int3 with the stack pointer in unmapped memory: delivering it
  // faults, and delivering that page fault faults again.
  __asm__ __volatile__("movl %%esp, %%ebx\n\tmovl $0xe0000ff0, %%esp\n"
                       ".globl double_fault_site\ndouble_fault_site:\n\tint3\n\tmovl %%ebx, %%esp" ::: "ebx", "memory");
  KT_FAIL(t, "the double fault came back");
}

static const struct ktest_case double_fault_cases[] = {
    KTEST_CASE(t_double_fault_report),
};
KTEST_SUITE_CONFIGURED(double_fault, double_fault_cases);
