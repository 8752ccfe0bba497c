// Device-interrupt entry: the common handler of the external vectors, the
// local-APIC system-vector handlers, spurious vectors, the interrupt
// counters and their statistics rows.
#include "nolvo/kernel.h"
#include "nolvo/export.h"
#include "nolvo/interrupt.h"
#include "nolvo/irqdesc.h"
#include "nolvo/irq_work.h"
#include "nolvo/printk_safe.h"
#include "nolvo/rcupdate.h"
#include "nolvo/sched.h"
#include "nolvo/seq_file.h"
#include "nolvo/sprintf.h"
#include "nolvo/x86/apic.h"
#include "nolvo/x86/hw_irq.h"
#include "nolvo/x86/traps.h"

struct irq_cpustat irq_stat;
EXPORT_SYMBOL(irq_stat);
atomic_t x86_irq_error_counter;
atomic_t x86_irq_misrouted_counter;
struct saved_regs *__irq_regs;

void apic_error_irq_body(void);

// Without a local APIC in use there is no self-interrupt: irq_work_run_on_tick
// asks the same question and runs the raised items from the tick instead.
void x86_raise_irq_work_interrupt(void) {
  if (!x86_local_apic_in_use()) return;
  apic_send_self_ipi(IRQ_WORK_VECTOR);
  apic_icr_wait_idle();
}

// ---------------------------------------------------------------------------
// External vectors.

extern "C" void __common_interrupt(struct saved_regs *regs, unsigned long vector) {
  exception_entry_state state = exception_entry_enter(regs);
  hardirq_context_enter();
  unsigned int v = vector & 0xff;
  struct irq_desc *desc = READ_ONCE(vector_to_irq[v]);
  struct saved_regs *old_regs = set_irq_regs(regs);
  if (likely(vector_entry_is_desc(desc))) {
    x86_handle_irq(desc, regs);
  } else {
    // Acknowledge so the APIC does not stay blocked.  A marker entry (the
    // vector was just released or is being moved to) drops the interrupt
    // silently and becomes empty.
    apic_eoi();
    if (desc != VEC_EMPTY)
      WRITE_ONCE(vector_to_irq[v], VEC_EMPTY);
    else if (__printk_ratelimit("__common_interrupt"))
      printk(KERN_EMERG "%s: %d.%u No irq handler for vector\n", "__common_interrupt", 0, v);
  }
  set_irq_regs(old_regs);
  hardirq_context_exit();
  exception_entry_exit(regs, state);
}

void ack_bad_irq(unsigned int irq) {
  if (__printk_ratelimit("ack_bad_irq")) printk(KERN_ERR "unexpected IRQ trap at vector %02x\n", irq);
  apic_eoi();
}

unsigned long profile_pc(struct saved_regs *regs) { return regs->ip; }
EXPORT_SYMBOL(profile_pc);

// ---------------------------------------------------------------------------
// System vectors.

extern "C" void spurious_vector_interrupt(struct saved_regs *regs, unsigned long vector) {
  exception_entry_state state = exception_entry_enter(regs);
  hardirq_context_enter();
  unsigned int v = vector & 0xff;
  irq_stat.spurious_irqs++;
  if (v == SPURIOUS_APIC_VECTOR) {
    printk(KERN_INFO "Spurious APIC interrupt (vector 0xFF) on CPU#%d, should never happen.\n", 0);
  } else if (apic_reg_read(0x100 + 0x10 * (v / 32)) & (1u << (v % 32))) {
    printk(KERN_INFO "Spurious interrupt (vector 0x%02x) on CPU#%d. Acked\n", v, 0);
    apic_eoi();
  } else {
    printk(KERN_INFO "Spurious interrupt (vector 0x%02x) on CPU#%d. Not pending!\n", v, 0);
  }
  hardirq_context_exit();
  exception_entry_exit(regs, state);
}

extern "C" void sysvec_spurious_apic_interrupt(struct saved_regs *regs, unsigned long vector) {
  spurious_vector_interrupt(regs, SPURIOUS_APIC_VECTOR);
}

extern "C" void sysvec_apic_timer_interrupt(struct saved_regs *regs, unsigned long vector) {
  exception_entry_state state = exception_entry_enter(regs);
  struct saved_regs *old_regs = set_irq_regs(regs);
  hardirq_context_enter();
  lapic_timer_irq_body();
  // Restored before the exit: softirqs run there are past the interrupt.
  set_irq_regs(old_regs);
  hardirq_context_exit();
  exception_entry_exit(regs, state);
}

// Nested posted interrupts and notifications: the hard-interrupt level is
// raised directly, without the entry work.
static void posted_intr_direct(struct saved_regs *regs, u32 *counter) {
  exception_entry_state state = exception_entry_enter(regs);
  __preempt_count += HARDIRQ_OFFSET;
  apic_eoi();
  (*counter)++;
  __preempt_count -= HARDIRQ_OFFSET;
  exception_entry_exit(regs, state);
}

extern "C" void sysvec_kvm_posted_intr_nested_ipi(struct saved_regs *regs, unsigned long vector) {
  posted_intr_direct(regs, &irq_stat.nested_posted_intr_events);
}

extern "C" void sysvec_kvm_posted_intr_ipi(struct saved_regs *regs, unsigned long vector) {
  posted_intr_direct(regs, &irq_stat.posted_intr_notifications);
}

static void dummy_posted_intr_wakeup(void) {}
static void (*posted_intr_wakeup_handler)(void) = dummy_posted_intr_wakeup;

// A null handler restores the empty default; the old handler may still run
// in an interrupt until a grace period has passed.
void kvm_set_posted_intr_wakeup_handler(void (*handler)(void)) {
  if (handler) {
    WRITE_ONCE(posted_intr_wakeup_handler, handler);
  } else {
    WRITE_ONCE(posted_intr_wakeup_handler, dummy_posted_intr_wakeup);
    synchronize_rcu();
  }
}
EXPORT_SYMBOL(kvm_set_posted_intr_wakeup_handler);

extern "C" void sysvec_kvm_posted_intr_wakeup_ipi(struct saved_regs *regs, unsigned long vector) {
  exception_entry_state state = exception_entry_enter(regs);
  hardirq_context_enter();
  apic_eoi();
  irq_stat.posted_intr_wakeups++;
  READ_ONCE(posted_intr_wakeup_handler)();
  hardirq_context_exit();
  exception_entry_exit(regs, state);
}

extern "C" void sysvec_irq_work(struct saved_regs *regs, unsigned long vector) {
  exception_entry_state state = exception_entry_enter(regs);
  hardirq_context_enter();
  apic_eoi();
  irq_stat.apic_irq_work_irqs++;
  irq_work_run();
  hardirq_context_exit();
  exception_entry_exit(regs, state);
}

extern "C" void sysvec_x86_platform_ipi(struct saved_regs *regs, unsigned long vector) {
  exception_entry_state state = exception_entry_enter(regs);
  hardirq_context_enter();
  struct saved_regs *old_regs = set_irq_regs(regs);
  apic_eoi();
  irq_stat.x86_platform_ipis++;
  set_irq_regs(old_regs);
  hardirq_context_exit();
  exception_entry_exit(regs, state);
}

extern "C" void sysvec_error_interrupt(struct saved_regs *regs, unsigned long vector) {
  exception_entry_state state = exception_entry_enter(regs);
  hardirq_context_enter();
  apic_error_irq_body();
  hardirq_context_exit();
  exception_entry_exit(regs, state);
}

// ---------------------------------------------------------------------------
// Statistics.

u64 x86_irq_counts_sum(void) {
  u64 sum = irq_stat.nmi_count;
  sum += irq_stat.local_timer_irqs;
  sum += irq_stat.spurious_irqs;
  sum += irq_stat.apic_perf_irqs;
  sum += irq_stat.apic_irq_work_irqs;
  sum += irq_stat.icr_read_retry_count;
  return sum;
}

u64 x86_irq_error_count(void) { return (u64)(s64)atomic_read(&x86_irq_error_counter); }

// The architecture rows of the interrupt-statistics file, into buf; returns
// the length written (the text is cut at size - 1).
int x86_format_interrupt_counts(char *buf, size_t size, int precision) {
  static const struct {
    const char *label;
    size_t offset;
    const char *desc;
  } rows[] = {
      {"NMI", __builtin_offsetof(irq_cpustat, nmi_count), "  Non-maskable interrupts\n"},
      {"LOC", __builtin_offsetof(irq_cpustat, local_timer_irqs), "  Local timer interrupts\n"},
      {"SPU", __builtin_offsetof(irq_cpustat, spurious_irqs), "  Spurious interrupts\n"},
      {"PMI", __builtin_offsetof(irq_cpustat, apic_perf_irqs), "  Performance monitoring interrupts\n"},
      {"IWI", __builtin_offsetof(irq_cpustat, apic_irq_work_irqs), "  IRQ work interrupts\n"},
      {"RTR", __builtin_offsetof(irq_cpustat, icr_read_retry_count), "  APIC ICR read retries\n"},
  };
  static const struct {
    const char *label;
    size_t offset;
    const char *desc;
  } posted[] = {
      {"PIN", __builtin_offsetof(irq_cpustat, posted_intr_notifications), "  Posted-interrupt notification event\n"},
      {"NPI", __builtin_offsetof(irq_cpustat, nested_posted_intr_events), "  Nested posted-interrupt event\n"},
      {"PIW", __builtin_offsetof(irq_cpustat, posted_intr_wakeups), "  Posted-interrupt wakeup event\n"},
  };
  const char *base = (const char *)&irq_stat;
  size_t len = 0;
  auto row = [&](const char *label, size_t offset, const char *desc) {
    u32 value = *(const u32 *)(base + offset);
    len += (size_t)scnprintf(buf + len, size - len, "%*s: %10u %s", precision, label, value, desc);
  };
  if (!size) return 0;
  buf[0] = '\0';
  for (const auto &r : rows) row(r.label, r.offset, r.desc);
  len += (size_t)scnprintf(buf + len, size - len, "%*s: %10u\n", precision, "ERR",
                           (unsigned int)atomic_read(&x86_irq_error_counter));
  len += (size_t)scnprintf(buf + len, size - len, "%*s: %10u\n", precision, "MIS",
                           (unsigned int)atomic_read(&x86_irq_misrouted_counter));
  for (const auto &r : posted) row(r.label, r.offset, r.desc);
  return (int)len;
}

// Writes the rows to the statistics file.
int x86_show_interrupt_counts(struct seq_file *seq, int precision) {
  char buf[1024];
  int len = x86_format_interrupt_counts(buf, sizeof(buf), precision);
  seq_write(seq, buf, (size_t)len);
  return 0;
}
