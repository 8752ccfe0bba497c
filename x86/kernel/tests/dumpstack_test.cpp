// Oops and warning reports and their call traces: a warning, an assertion
// and a kernel page fault report the right functions; the oops counter and
// the first oops's registers; the trace through an interrupt and through a
// call via a null pointer; the opcode bytes; code addresses in %pS; the
// double-fault task's segment.  Reports name no functions: their addresses
// are compared with the functions' own.
#include "nolvo/kernel.h"
#include "nolvo/bug.h"
#include "nolvo/clockchips.h"
#include "nolvo/dump_stack.h"
#include "nolvo/jiffies.h"
#include "nolvo/panic.h"
#include "nolvo/ktest.h"
#include "nolvo/ktest_capture.h"
#include "nolvo/ktest_exports.h"
#include "nolvo/notifier.h"
#include "nolvo/sched.h"
#include "nolvo/signal.h"
#include "nolvo/spinlock.h"
#include "nolvo/tick.h"
#include "nolvo/x86/apic.h"
#include "nolvo/x86/desc.h"
#include "nolvo/x86/processor.h"
#include "nolvo/x86/segment.h"
#include "nolvo/x86/timer.h"
#include "nolvo/x86/traps.h"
#include "nolvo/x86/tss.h"
#include "nolvo/x86/unwind.h"

namespace {

// ---- console capture ------------------------------------------------------------

char cap_buf[16384];
struct ktest_capture capture;

void cap_start() { ktest_capture_begin(&capture, cap_buf, sizeof(cap_buf)); }
void cap_stop() { ktest_capture_end(&capture); }

const char *find(const char *s, const char *from = cap_buf) { return strstr(from, s); }

unsigned long address_after(const char *prefix, const char *from = cap_buf) {
  return ktest_address_after(from, prefix);
}

// Whether `addr` lies in the first `len` bytes of the function at `fn`
// (a bound on the size of the small functions these tests look for).
constexpr unsigned long fn_len = 0x100;
bool within(unsigned long addr, const void *fn) { return addr - (unsigned long)fn < fn_len; }

// The confirmed trace lines behind `from` hold these return addresses, in
// this order (other lines may come between them).
bool trace_returns(const char *from, const unsigned long *returns, unsigned int n) {
  const char *p = from;
  for (unsigned int i = 0; i < n; i++) {
    unsigned long addr = 0;
    while ((p = ktest_trace_line(p, &addr)) && addr != returns[i]) {
    }
    if (!p) {
      ktest_note("no trace line for the return address 0x%lx", returns[i]);
      return false;
    }
  }
  return true;
}

volatile int kt_true = 1;

// The frame an exception entry would build for a fault at the return
// address in its caller: the caller's registers at that point.
noinline void capture_caller_frame(struct saved_regs *r) {
  unsigned long *fp = (unsigned long *)__builtin_frame_address(0);
  *r = {};
  r->ip = fp[1];
  r->bp = fp[0];
  r->sp = (unsigned long)(fp + 2);
  r->ax = 0xa1;
  r->cs = __KERNEL_CS;
  r->ss = __KERNEL_DS;
  r->ds = r->es = __USER_DS;
  r->flags = 0x246;
}

} // namespace

// ---- the oops counter and the first oops's registers ----------------------------

static void t_second_oops_reprints_the_first(struct ktest *t) {
  struct saved_regs first = {}, second = {};
  first.ax = 0x11111111;
  second.ax = 0x22222222;
  struct saved_regs *both[] = {&first, &second};
  for (struct saved_regs *r : both) {
    r->ip = (unsigned long)&t_second_oops_reprints_the_first;
    r->cs = __KERNEL_CS;
    r->ss = __KERNEL_DS;
    r->sp = (unsigned long)__builtin_frame_address(0);
  }
  cap_start();
  unsigned long flags = x86_oops_begin();
  int sig = __x86_die("first", &first, 0);
  x86_oops_end(flags, &first, 0);
  const char *mark = cap_buf + capture.len;
  flags = x86_oops_begin();
  __x86_die("second", &second, 0x10004);
  x86_oops_end(flags, &second, 0);
  cap_stop();
  KT_EXPECT_EQ(t, sig, SIGSEGV);
  KT_EXPECT_TRUE(t, find("first: 0000 [#1]\n"));
  const char *hdr = find("second: 0004 [#2]\n", mark);
  KT_ASSERT_TRUE(t, hdr);
  // After the second report's end line, the first one's registers again.
  const char *end = find("---[ end trace ", hdr);
  KT_ASSERT_TRUE(t, end);
  KT_EXPECT_TRUE(t, find("EAX: 11111111 ", end));
  KT_EXPECT_FALSE(t, find("EAX: 22222222 ", end));
  KT_EXPECT_TRUE(t, test_taint(TAINT_DIE));
}

// ---- warnings ---------------------------------------------------------------------

noinline int symbol_probe(int x);

// The return addresses of the calls a case makes, as its trace should show
// them: each function records where it returns to.
static unsigned long returns[2];

// Not a leaf: the compiler leaves the frame pointer out of leaf functions,
// and a frameless function's caller shows only as a "? " hint.
noinline void warn_leaf() {
  returns[0] = (unsigned long)__builtin_return_address(0);
  WARN_ON(kt_true);
  symbol_probe(0);
  barrier();
}
noinline void warn_mid() {
  returns[1] = (unsigned long)__builtin_return_address(0);
  warn_leaf();
  barrier();
}

static void t_warning_report(struct ktest *t) {
  cap_start();
  warn_mid();
  cap_stop();
  const char *w = find("WARNING: CPU: 0 PID: ");
  KT_ASSERT_TRUE(t, w);
  // The warning's site, in its header and as the trapping instruction.
  unsigned long at = address_after(" at ", w), eip = address_after("EIP: ", w);
  KT_EXPECT_TRUE(t, within(at, (const void *)warn_leaf));
  KT_EXPECT_EQ(t, eip, at);
  const char *trace = find("Call Trace:\n", w);
  KT_ASSERT_TRUE(t, trace);
  KT_EXPECT_TRUE(t, trace_returns(trace, returns, 2));
  KT_EXPECT_TRUE(t, find("---[ end trace ", trace));
}

// ---- fatal reports ------------------------------------------------------------------

noinline void bug_leaf(void *) {
  if (kt_true) BUG();
  barrier();
}

int *volatile kt_low_address = (int *)0x10;

noinline void fault_leaf(void *) {
  *kt_low_address = 1;
  barrier();
}

struct die_case {
  const char *message;
  unsigned long error_code;
  const char *header;
};

// Builds the frame of a fault here and reports it, while this frame and
// its callers are still on the stack.
static unsigned long die_leaf_ip;

noinline int die_leaf(const struct die_case *c) {
  returns[0] = (unsigned long)__builtin_return_address(0);
  struct saved_regs regs;
  capture_caller_frame(&regs);
  die_leaf_ip = regs.ip;
  barrier();
  int sig = __x86_die(c->message, &regs, c->error_code);
  barrier();
  return sig;
}
noinline int die_mid(const struct die_case *c) {
  returns[1] = (unsigned long)__builtin_return_address(0);
  int sig = die_leaf(c);
  barrier();
  return sig;
}

static void t_fatal_reports(struct ktest *t) {
  // The traps themselves: the assertion names its site; the fault is seen
  // with its address.  The test hook takes both before the oops.
  struct ktest_trap_info info;
  cap_start();
  bool trapped = ktest_expect_trap(X86_TRAP_UD, bug_leaf, nullptr, &info);
  cap_stop();
  KT_EXPECT_TRUE(t, trapped);
  KT_EXPECT_TRUE(t, within(address_after("Kernel BUG at "), (const void *)bug_leaf));
  KT_EXPECT_TRUE(t, ktest_expect_trap(X86_TRAP_PF, fault_leaf, nullptr, &info));
  KT_EXPECT_EQ(t, info.cr2, 0x10ul);
  KT_EXPECT_TRUE(t, within(info.ip, (const void *)fault_leaf));

  // The reports those traps lead to.
  static const die_case cases[] = {
      {"invalid opcode", 0, "invalid opcode: 0000 [#"},
      {"Oops", X86_PF_WRITE, "Oops: 0002 [#"},
      {"general protection fault", 0x1230, "general protection fault: 1230 [#"},
  };
  for (const die_case &c : cases) {
    cap_start();
    int sig = die_mid(&c);
    cap_stop();
    KT_EXPECT_EQ(t, sig, SIGSEGV);
    const char *hdr = find(c.header);
    if (!hdr) {
      KT_FAIL(t, "no \"%s\" header", c.header);
      continue;
    }
    KT_EXPECT_TRUE(t, find("CPU: 0 PID: ", hdr));
    KT_EXPECT_EQ(t, address_after("EIP: ", hdr), die_leaf_ip);
    KT_EXPECT_TRUE(t, within(die_leaf_ip, (const void *)die_leaf));
    KT_EXPECT_TRUE(t, find("Code: ", hdr));
    KT_EXPECT_TRUE(t, find("EAX: 000000a1 ", hdr));
    KT_EXPECT_TRUE(t, find("CR0: ", hdr));
    const char *trace = find("Call Trace:\n", hdr);
    KT_ASSERT_TRUE(t, trace);
    KT_EXPECT_TRUE(t, trace_returns(trace, returns, 2));
    KT_EXPECT_TRUE(t, find("Modules linked in:", trace));
  }
}

// ---- a call through a null pointer -----------------------------------------------------

// The frame of a call to address 0 made by this function's caller: the
// return address is on top of the stack, EBP still the caller's.
noinline void null_call_trace() {
  returns[0] = (unsigned long)__builtin_return_address(0);
  unsigned long *fp = (unsigned long *)__builtin_frame_address(0);
  struct saved_regs regs = {};
  regs.ip = 0;
  regs.sp = (unsigned long)&fp[1];
  regs.bp = fp[0];
  regs.cs = __KERNEL_CS;
  regs.ss = __KERNEL_DS;
  x86_show_trace(nullptr, &regs, nullptr, "");
  barrier();
}

static void t_null_call_keeps_the_caller(struct ktest *t) {
  cap_start();
  null_call_trace();
  barrier();
  cap_stop();
  const char *trace = find("Call Trace:\n");
  KT_ASSERT_TRUE(t, trace);
  KT_EXPECT_TRUE(t, trace_returns(trace, returns, 1));
}

// ---- a trace through an interrupt ---------------------------------------------------------

// The tick device's handler is wrapped for one interrupt: the local APIC
// timer's (entered from its system vector) or the global device's (from
// interrupt line 0).
static struct clockevent_device *tick_source;
static void (*real_tick_handler)(struct clockevent_device *);
static volatile int irq_trace_done;

static unsigned long irq_trace_return;

// Set once the waiting loop runs: a tick that was pending when the handler
// was put in place would otherwise be traced from the case itself.
static volatile int irq_trace_armed;

static void trace_from_interrupt(struct clockevent_device *dev) {
  if (irq_trace_armed && !irq_trace_done) {
    irq_trace_return = (unsigned long)__builtin_return_address(0);
    dump_stack();
    irq_trace_done = 1;
  }
  real_tick_handler(dev);
}

// The tick may change mode meanwhile (one-shot, once the final
// clocksource comes, later on a busy host) and put its own handler in
// place of the wrapper: the wrapper goes back on top of the new one.
// Inlined, so an interrupt taken at its end still lands in the loop.
static inline __attribute__((always_inline)) void keep_trace_handler() {
  unsigned long flags = arch_local_irq_save();
  if (tick_source->event_handler != trace_from_interrupt) {
    real_tick_handler = tick_source->event_handler;
    tick_source->event_handler = trace_from_interrupt;
  }
  arch_local_irq_restore(flags);
}

noinline void wait_for_interrupt_trace() {
  returns[0] = (unsigned long)__builtin_return_address(0);
  irq_trace_armed = 1;
  while (!irq_trace_done) {
    symbol_probe(0);  // a call: this function keeps its frame
    keep_trace_handler();
  }
  barrier();
}

static void t_trace_through_interrupt(struct ktest *t) {
  tick_source = tick_slot_get()->device;
  KT_ASSERT_TRUE(t, tick_source);
  bool local = tick_source == &lapic_clockevent;
  KT_ASSERT_TRUE(t, local || tick_source == global_clock_event);
  irq_trace_done = 0;
  irq_trace_armed = 0;
  cap_start();
  unsigned long flags = arch_local_irq_save();
  real_tick_handler = tick_source->event_handler;
  tick_source->event_handler = trace_from_interrupt;
  arch_local_irq_restore(flags);
  unsigned long j0 = jiffies;
  wait_for_interrupt_trace();
  flags = arch_local_irq_save();
  tick_source->event_handler = real_tick_handler;
  arch_local_irq_restore(flags);
  cap_stop();
  KT_EXPECT_GE(t, jiffies - j0, 1ul);

  const char *trace = find("Call Trace:\n");
  KT_ASSERT_TRUE(t, trace);
  // Line 0's handler runs on the interrupt stack, between the <IRQ>
  // markers; the local timer's system vector stays on the task's stack.
  const char *irq = local ? trace : find(" <IRQ>\n", trace);
  KT_ASSERT_TRUE(t, irq);
  // The handler, then the interrupt's handler that called it.
  const char *handler = ktest_trace_line_in(irq, (const void *)trace_from_interrupt, fn_len);
  KT_EXPECT_TRUE(t, handler);
  KT_EXPECT_TRUE(t, within(irq_trace_return, local ? (const void *)lapic_timer_irq_body
                                                    : (const void *)x86_timer_interrupt));
  KT_EXPECT_TRUE(t, handler && trace_returns(handler, &irq_trace_return, 1));
  const char *irq_end = local ? irq : find(" </IRQ>\n", irq);
  KT_ASSERT_TRUE(t, irq_end);
  if (local) KT_EXPECT_TRUE(t, find(" <IRQ>\n", trace) == nullptr);
  // The interrupted frame's registers (the loop or the function it calls),
  // then the interrupted functions.
  const char *regs = find("EIP: ", irq_end);
  KT_ASSERT_TRUE(t, regs);
  unsigned long eip = address_after("EIP: ", regs);
  KT_EXPECT_TRUE(t, within(eip, (const void *)wait_for_interrupt_trace) ||
                        within(eip, (const void *)symbol_probe));
  KT_EXPECT_TRUE(t, trace_returns(regs, returns, 1));
}

// ---- opcode bytes -----------------------------------------------------------------------

extern "C" const u8 ds_code_site[];
__asm__(".text\n"
        "\t.fill 42, 1, 0x90\n"
        "ds_code_site:\n"
        "\t.byte 0x0f, 0x0b\n"
        "\t.fill 20, 1, 0xcc\n");

static void t_opcode_bytes(struct ktest *t) {
  struct saved_regs regs = {};
  regs.cs = __KERNEL_CS;
  regs.ip = (unsigned long)ds_code_site;
  cap_start();
  x86_show_opcodes(&regs, "");
  regs.ip = 0x10;
  x86_show_opcodes(&regs, "");
  cap_stop();
  KT_EXPECT_TRUE(t, find("Code: 90 90 90 "));
  KT_EXPECT_TRUE(t, find(" 90 <0f> 0b cc cc "));
  KT_EXPECT_TRUE(t, find("Code: Unable to access opcode bytes at RIP 0xffffffe6.\n"));
}

// ---- code addresses in %pS ----------------------------------------------------------

noinline int symbol_probe(int x) {
  barrier();
  return x + 1;
}

// No names: %ps, %pS and %pB print the address itself, a return address
// (%pB) too, in kernel text, start-up text or anywhere else.
static void t_code_addresses(struct ktest *t) {
  const unsigned long fn = (unsigned long)&symbol_probe;
  const unsigned long addrs[] = {fn, fn + 3, (unsigned long)&tick_setup, 0xc0001000};
  for (unsigned long a : addrs) {
    char want[16], buf[32];
    snprintf(want, sizeof(want), "0x%lx", a);
    snprintf(buf, sizeof(buf), "%ps", (void *)a);
    KT_EXPECT_STREQ(t, buf, want);
    snprintf(buf, sizeof(buf), "%pS", (void *)a);
    KT_EXPECT_STREQ(t, buf, want);
    snprintf(buf, sizeof(buf), "%pB", (void *)a);
    KT_EXPECT_STREQ(t, buf, want);
  }
}

// ---- the double-fault task ------------------------------------------------------------

static unsigned long descriptor_base(u64 d) {
  return (unsigned long)(((d >> 16) & 0xffffff) | ((d >> 32) & 0xff000000));
}

static void t_doublefault_task_state(struct ktest *t) {
  u64 desc = gdt_page[GDT_ENTRY_DOUBLEFAULT_TSS];
  KT_EXPECT_EQ(t, (unsigned int)((desc >> 40) & 0xff), 0x89u);
  KT_EXPECT_EQ(t, (unsigned int)((desc & 0xffff) | ((desc >> 32) & 0xf0000)), (unsigned int)TSS_LIMIT);
  const struct x86_hw_tss *tss = (const struct x86_hw_tss *)descriptor_base(desc);
  // The segment sits in the last 104 bytes of a stack page.
  KT_EXPECT_EQ(t, (unsigned long)tss & 0xfff, 0xf98ul);
  KT_EXPECT_NE(t, tss->cr3, 0u);
  KT_EXPECT_EQ(t, tss->ip, (u32)(unsigned long)asm_double_fault_task);
  KT_EXPECT_EQ(t, tss->flags, 2u);
  KT_EXPECT_EQ(t, tss->sp, (u32)(unsigned long)tss);
  KT_EXPECT_EQ(t, tss->es, (u16)__USER_DS);
  KT_EXPECT_EQ(t, tss->ds, (u16)__USER_DS);
  KT_EXPECT_EQ(t, tss->cs, (u16)__KERNEL_CS);
  KT_EXPECT_EQ(t, tss->ss, (u16)__KERNEL_DS);
  KT_EXPECT_EQ(t, tss->fs, (u16)0);
  KT_EXPECT_EQ(t, tss->gs, (u16)__KERNEL_STACK_CANARY);
  KT_EXPECT_EQ(t, tss->ldt, (u16)0);
  KT_EXPECT_EQ(t, tss->io_bitmap_base, (u16)IO_BITMAP_OFFSET_INVALID);
  // Everything else is zero.
  KT_EXPECT_EQ(t, tss->back_link | tss->sp0 | tss->ss0 | tss->sp1 | tss->ss1 | tss->sp2 | tss->ss2 |
                      tss->ax | tss->cx | tss->dx | tss->bx | tss->bp | tss->si | tss->di | tss->trace,
               0u);
}

// ---- what modules reach, and the panic notice ------------------------------------------

static void t_report_exports(struct ktest *t) {
  static const struct ktest_export exports[] = {
      KTEST_EXPORT(panic),          KTEST_EXPORT(__warn_printk),     KTEST_EXPORT(panic_timeout),
      KTEST_EXPORT(panic_blink),    KTEST_EXPORT(panic_notifier_list), KTEST_EXPORT(__unwind_start),
      KTEST_EXPORT(unwind_next_frame), KTEST_EXPORT(unwind_get_return_address),
  };
  ktest_expect_exported(t, exports);
}

// A notifier on the panic chain from boot says the image runs unrelocated.
static void t_panic_kernel_offset_notice(struct ktest *t) {
  bool listed = false;
  for (struct notifier_block *nb = panic_notifier_list.head; nb; nb = nb->next)
    if (nb == &x86_kernel_offset_nb) listed = true;
  KT_EXPECT_TRUE(t, listed);
  static ktest_capture_buffer<256> log;
  log.start();
  int ret = x86_kernel_offset_nb.notifier_call(&x86_kernel_offset_nb, 0, (void *)"ktest");
  log.stop();
  KT_EXPECT_EQ(t, ret, NOTIFY_DONE);
  KT_EXPECT_EQ(t, log.count("Kernel Offset: disabled\n"), 1u);
}

static const struct ktest_case dumpstack_cases[] = {
    // First: it counts the oops reports of this boot.
    KTEST_CASE(t_second_oops_reprints_the_first),
    KTEST_CASE(t_warning_report),
    KTEST_CASE(t_fatal_reports),
    KTEST_CASE(t_null_call_keeps_the_caller),
    KTEST_CASE(t_trace_through_interrupt),
    KTEST_CASE(t_opcode_bytes),
    KTEST_CASE(t_code_addresses),
    KTEST_CASE(t_doublefault_task_state),
    KTEST_CASE(t_report_exports),
    KTEST_CASE(t_panic_kernel_offset_notice),
};
KTEST_SUITE(dumpstack, dumpstack_cases);
// The trace through an interrupt once more, from line 0 on the interrupt stack.
KTEST_CONFIG(dumpstack, "line0", "", "noapictimer");
