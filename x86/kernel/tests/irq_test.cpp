// x86 interrupts under QEMU (pc machine, 8259 mode): the serial port and the
// keyboard controller raise real interrupts that reach test handlers; the
// entry's report for vectors without a handler; counters and statistics
// rows; the vector domain; the 8259 driver; the platform tables.
#include "nolvo/kernel.h"
#include "nolvo/i8042.h"
#include "nolvo/bootparam.h"
#include "nolvo/clockchips.h"
#include "nolvo/clocksource.h"
#include "nolvo/console.h"
#include "nolvo/interrupt.h"
#include "nolvo/softirq.h"
#include "nolvo/irqdesc.h"
#include "nolvo/ktest.h"
#include "nolvo/x86/io_apic.h"
#include "nolvo/ktest_capture.h"
#include "nolvo/bitops.h"
#include "nolvo/sched.h"
#include "nolvo/slab.h"
#include "nolvo/spinlock.h"
#include "nolvo/startup.h"
#include "nolvo/syscore_ops.h"
#include "nolvo/x86/apic.h"
#include "nolvo/x86/hw_irq.h"
#include "nolvo/x86/i8259.h"
#include "nolvo/ktest_exports.h"
#include "nolvo/x86/idt.h"
#include "nolvo/x86/tlbflush.h"
#include "nolvo/x86/tss.h"
#include "nolvo/x86/io.h"
#include "nolvo/x86/x86_init.h"
#include "nolvo/acpi.h"
#include "nolvo/string.h"

int x86_format_interrupt_counts(char *buf, size_t size, int precision);
// The serial driver's interrupt chain of a line (nolvo/serial_8250.h, whose
// register names this file defines for itself).
struct serial8250_irq_chain;
struct serial8250_irq_chain *serial8250_find_chain(unsigned int irq);
irqreturn_t serial8250_interrupt(int irq, void *dev_id);

namespace {

// ---- console capture --------------------------------------------------------

char cap_buf[4096];
struct ktest_capture capture_rec;
#define cap_len (capture_rec.len)

void cap_start() { ktest_capture_begin(&capture_rec, cap_buf, sizeof(cap_buf)); }
void cap_stop() { ktest_capture_end(&capture_rec); }

unsigned int count_of(const char *hay, const char *needle) {
  unsigned int n = 0;
  size_t len = strlen(needle);
  for (const char *p = hay; (p = strstr(p, needle)); p += len) n++;
  return n;
}

// Waits (interrupts enabled) until *flag is non-zero; false on time-out.
bool wait_for(volatile int *flag) {
  for (unsigned long i = 0; i < 50000000ul; i++) {
    if (*flag) return true;
    cpu_relax();
  }
  return *flag != 0;
}

// ---- the serial port (COM1, IRQ 4) -------------------------------------------

constexpr u16 COM1 = 0x3f8;
constexpr u16 UART_IER = 1, UART_IIR = 2, UART_MCR = 4, UART_LSR = 5;

struct uart_record {
  volatile int calls;
  int iir_seen;
  bool irqs_were_off;
  bool on_irq_stack;
  unsigned long *link;  // the interrupted stack pointer found on the IRQ stack
  unsigned long hardirq_depth;
};

// The handler switches the transmit-empty interrupt off again (the port
// also carries the console) and reads IIR so the line drops.
irqreturn_t uart_handler(int irq, void *dev_id) {
  struct uart_record *r = (struct uart_record *)dev_id;
  u8 iir = inb(COM1 + UART_IIR);
  outb(0, COM1 + UART_IER);
  r->iir_seen = iir;
  r->irqs_were_off = irqs_disabled();
  r->hardirq_depth = (__preempt_count >> 16) & 0xf;
  unsigned long sp;
  __asm__ __volatile__("movl %%esp, %0" : "=r"(sp));
  struct stack_info info;
  if (!x86_get_stack_info((unsigned long *)sp, nullptr, &info, nullptr) && info.type == STACK_TYPE_IRQ) {
    r->on_irq_stack = true;
    r->link = info.next_sp;
  }
  r->calls = r->calls + 1;
  return (iir & 1) ? IRQ_UNCLAIMED : IRQ_CLAIMED;
}

irqreturn_t uart_second_handler(int irq, void *dev_id) {
  struct uart_record *r = (struct uart_record *)dev_id;
  r->calls = r->calls + 1;
  return IRQ_UNCLAIMED;
}

// COM1 carries the console terminal, opened as /dev/console before the
// tests run: while a test owns line 4 the serial driver's handler is off it,
// and the port's interrupt enables are put back afterwards.
struct com1_loan {
  const char *name;
  struct serial8250_irq_chain *chain;
  u8 ier;
  void take() {
    ier = inb(COM1 + UART_IER);
    chain = serial8250_find_chain(4);
    name = chain ? free_irq(4, chain) : nullptr;
  }
  void give_back() {
    if (chain) request_irq(4, serial8250_interrupt, IRQ_REQ_SHARED, name, chain);
    outb(ier, COM1 + UART_IER);
  }
};

// Makes the UART raise its interrupt: transmit-holding-empty with OUT2 set.
void uart_raise(void) {
  while (!(inb(COM1 + UART_LSR) & 0x20)) cpu_relax();
  outb(inb(COM1 + UART_MCR) | 0x08, COM1 + UART_MCR);
  outb(0x02, COM1 + UART_IER);
}

// ---- the keyboard controller (IRQ 1) ----------------------------------------

constexpr u16 I8042_DATA = 0x60, I8042_STATUS = 0x64;

bool i8042_wait_write(void) {
  for (int i = 0; i < 100000; i++) {
    if (!(inb(I8042_STATUS) & 0x02)) return true;
    cpu_relax();
  }
  return false;
}
bool i8042_wait_read(void) {
  for (int i = 0; i < 100000; i++) {
    if (inb(I8042_STATUS) & 0x01) return true;
    cpu_relax();
  }
  return false;
}
void i8042_flush(void) {
  for (int i = 0; i < 32 && (inb(I8042_STATUS) & 0x01); i++) inb(I8042_DATA);
}

struct kbd_record {
  volatile int calls;
  int byte;
};

irqreturn_t kbd_handler(int irq, void *dev_id) {
  struct kbd_record *r = (struct kbd_record *)dev_id;
  if (!(inb(I8042_STATUS) & 0x01)) return IRQ_UNCLAIMED;
  r->byte = inb(I8042_DATA);
  r->calls = r->calls + 1;
  return IRQ_CLAIMED;
}

// With the i8042 driver on the line, its filter hands the test the byte.
struct kbd_record *filter_record;
bool kbd_filter(unsigned char data, unsigned char, struct serio *) {
  filter_record->byte = data;
  filter_record->calls = filter_record->calls + 1;
  return true;
}

} // namespace

// ---- real interrupts -----------------------------------------------------------

static void t_serial_interrupt(struct ktest *t) {
  struct uart_record r = {};
  com1_loan loan;
  loan.take();
  u8 mcr = inb(COM1 + UART_MCR);
  unsigned int before = irq_total_count(4);
  if (!KT_EXPECT_EQ(t, request_irq(4, uart_handler, 0, "kt-serial", &r), 0)) {
    loan.give_back();
    return;
  }
  // The line is open now: at the IO-APIC, or at the 8259.
  if (ioapic_count())
    KT_EXPECT_EQ(t, ioapic_entry_read(0, 4) & 0x10000ull, 0ull);
  else
    KT_EXPECT_EQ(t, inb(PIC_MASTER_IMR) & 0x10, 0);
  uart_raise();
  bool arrived = wait_for(&r.calls);
  outb(0, COM1 + UART_IER);
  outb(mcr, COM1 + UART_MCR);
  KT_EXPECT_STREQ(t, free_irq(4, &r), "kt-serial");
  // Freed: the line is masked again.
  if (ioapic_count())
    KT_EXPECT_NE(t, ioapic_entry_read(0, 4) & 0x10000ull, 0ull);
  else
    KT_EXPECT_NE(t, inb(PIC_MASTER_IMR) & 0x10, 0);
  loan.give_back();
  KT_ASSERT_TRUE(t, arrived);
  KT_EXPECT_EQ(t, r.iir_seen & 0x0f, 0x02);  // transmit holding register empty
  KT_EXPECT_TRUE(t, r.irqs_were_off);
  KT_EXPECT_EQ(t, r.hardirq_depth, 1ul);
  KT_EXPECT_GE(t, irq_total_count(4), before + 1);
  // The flow handler ran on the hard-interrupt stack, whose first word
  // links back to the task stack that was interrupted.
  KT_EXPECT_TRUE(t, r.on_irq_stack);
  struct stack_info info;
  KT_EXPECT_EQ(t, x86_get_stack_info(r.link, nullptr, &info, nullptr), 0);
  KT_EXPECT_EQ(t, (int)info.type, (int)STACK_TYPE_TASK);
}

static void t_shared_serial_line(struct ktest *t) {
  struct uart_record a = {}, b = {};
  com1_loan loan;
  loan.take();
  u8 mcr = inb(COM1 + UART_MCR);
  KT_EXPECT_EQ(t, request_irq(4, uart_handler, IRQ_REQ_SHARED, "kt-serial-a", &a), 0);
  KT_EXPECT_EQ(t, request_irq(4, uart_second_handler, IRQ_REQ_SHARED, "kt-serial-b", &b), 0);
  uart_raise();
  bool arrived = wait_for(&b.calls);
  outb(0, COM1 + UART_IER);
  outb(mcr, COM1 + UART_MCR);
  free_irq(4, &a);
  free_irq(4, &b);
  loan.give_back();
  KT_ASSERT_TRUE(t, arrived);
  KT_EXPECT_GE(t, a.calls, 1);
  KT_EXPECT_EQ(t, a.calls, b.calls);
}

static void t_keyboard_interrupt(struct ktest *t) {
  struct kbd_record r = {};
  unsigned long flags = arch_local_irq_save();
  i8042_flush();
  bool ok = i8042_wait_write();
  outb(0x20, I8042_STATUS);  // read the command byte
  ok = ok && i8042_wait_read();
  u8 ctr = inb(I8042_DATA);
  arch_local_irq_restore(flags);
  KT_ASSERT_TRUE(t, ok);

  int err = request_irq(1, kbd_handler, 0, "kt-i8042", &r);
  bool via_driver = err == -EBUSY;
  if (via_driver) {
    filter_record = &r;
    KT_ASSERT_EQ(t, i8042_install_filter(kbd_filter), 0);
  } else {
    KT_ASSERT_EQ(t, err, 0);
  }
  flags = arch_local_irq_save();
  ok = i8042_wait_write();
  outb(0x60, I8042_STATUS);  // write the command byte: keyboard interrupt on
  ok = ok && i8042_wait_write();
  outb((u8)(ctr | 0x01), I8042_DATA);
  ok = ok && i8042_wait_write();
  outb(0xd2, I8042_STATUS);  // write the keyboard output buffer
  ok = ok && i8042_wait_write();
  outb(0x5a, I8042_DATA);
  arch_local_irq_restore(flags);
  bool arrived = ok && wait_for(&r.calls);

  flags = arch_local_irq_save();
  i8042_flush();
  if (i8042_wait_write()) {
    outb(0x60, I8042_STATUS);
    if (i8042_wait_write()) outb(ctr, I8042_DATA);
  }
  arch_local_irq_restore(flags);
  if (via_driver) i8042_remove_filter(kbd_filter);
  else free_irq(1, &r);
  KT_ASSERT_TRUE(t, ok);
  KT_ASSERT_TRUE(t, arrived);
  KT_EXPECT_EQ(t, r.byte, 0x5a);
  KT_EXPECT_GE(t, irq_total_count(1), 1u);
}

static void t_timer_line_open_with_its_handler(struct ktest *t) {
  // The tick's "timer" handler owns IRQ 0, and the line is open.
  struct irq_desc *timer = irq_to_desc(0);
  KT_ASSERT_TRUE(t, timer && timer->action);
  KT_EXPECT_STREQ(t, timer->action->name, "timer");
  if (ioapic_count()) {
    // Through the IO-APIC pin the firmware names (2 on these boards), edge.
    int apic = 0;
    u64 e = ioapic_entry_read(apic, 2);
    KT_EXPECT_EQ(t, e & 0x10000ull, 0ull);
    KT_EXPECT_EQ(t, e & 0x8000ull, 0ull);
    KT_EXPECT_EQ(t, (unsigned int)(e & 0xff), irqd_cfg(&timer->irq_data)->vector);
    KT_EXPECT_TRUE(t, irq_to_desc(2)->action == nullptr);
    return;
  }
  KT_EXPECT_EQ(t, inb(PIC_MASTER_IMR) & 0x01, 0);
  KT_EXPECT_EQ(t, i8259A_cached_mask & 0x1, 0u);
  // The cascade is requested and open, so slave lines can be reached.
  struct irq_desc *cascade = irq_to_desc(2);
  KT_ASSERT_TRUE(t, cascade && cascade->action);
  KT_EXPECT_STREQ(t, cascade->action->name, "cascade");
  KT_EXPECT_EQ(t, inb(PIC_MASTER_IMR) & 0x04, 0);
}

// ---- the entry ---------------------------------------------------------------------

static void t_vector_without_handler(struct ktest *t) {
  // Vectors 0x41 and 0x42 are in the allocation range and unused.
  KT_ASSERT_TRUE(t, vector_to_irq[0x41] == VEC_EMPTY && vector_to_irq[0x42] == VEC_EMPTY);
  cap_start();
  __asm__ __volatile__("int $0x41" ::: "memory");
  cap_stop();
  KT_EXPECT_EQ(t, count_of(cap_buf, "__common_interrupt: 0.65 No irq handler for vector\n"), 1u);

  // A released or retargeted vector drops one interrupt silently and
  // becomes empty; the next one is reported.
  static struct irq_desc *const markers[] = {VEC_SHUTDOWN, VEC_RETRIGGER};
  for (struct irq_desc *m : markers) {
    vector_to_irq[0x42] = m;
    cap_start();
    __asm__ __volatile__("int $0x42" ::: "memory");
    cap_stop();
    KT_EXPECT_EQ(t, count_of(cap_buf, "No irq handler"), 0u);
    KT_EXPECT_TRUE(t, vector_to_irq[0x42] == VEC_EMPTY);
  }
  cap_start();
  __asm__ __volatile__("int $0x42" ::: "memory");
  cap_stop();
  KT_EXPECT_EQ(t, count_of(cap_buf, "__common_interrupt: 0.66 No irq handler for vector\n"), 1u);
}

static void t_spurious_vectors(struct ktest *t) {
  u32 before = irq_stat.spurious_irqs;
  cap_start();
  __asm__ __volatile__("int $0xff" ::: "memory");
  __asm__ __volatile__("int $0xfd" ::: "memory");
  cap_stop();
  KT_EXPECT_EQ(t, irq_stat.spurious_irqs, before + 2);
  KT_EXPECT_EQ(t, count_of(cap_buf, "Spurious APIC interrupt (vector 0xFF) on CPU#0, should never happen.\n"), 1u);
  // Not in service at the (unused) local APIC: not acknowledged.
  KT_EXPECT_EQ(t, count_of(cap_buf, "Spurious interrupt (vector 0xfd) on CPU#0. Not pending!\n"), 1u);
}

static void t_gates(struct ktest *t) {
  static const unsigned int vectors[] = {0x20, 0x30, 0x3f, 0x41, 0xeb, 0xed, 0xfd};
  for (unsigned int v : vectors) {
    const gate_desc &g = idt_table[v];
    unsigned long off = g.offset_low | ((unsigned long)g.offset_high << 16);
    if (off != (unsigned long)irq_entries_start[v - 0x20]) KT_FAIL(t, "vector %#x: gate %#lx", v, off);
    KT_EXPECT_EQ(t, g.type_attr, (u8)0x8e);
  }
  const gate_desc &timer = idt_table[LOCAL_TIMER_VECTOR];
  KT_EXPECT_EQ(t, timer.offset_low | ((unsigned long)timer.offset_high << 16),
               (unsigned long)asm_sysvec_apic_timer_interrupt);
  // A gate a boot table installed (the system-call gate) is left alone.
  if (system_vectors[0x80 / 32] & (1ul << (0x80 % 32))) KT_EXPECT_EQ(t, idt_table[0x80].type_attr, (u8)0xee);
  KT_EXPECT_NE(t, system_vectors[0xec / 32] & (1ul << (0xec % 32)), 0ul);
  // Stubs are 8 bytes and push the vector as a sign-extended byte.
  KT_EXPECT_EQ(t, irq_entries_start[0x30 - 0x20][0], (u8)0x6a);
  KT_EXPECT_EQ(t, irq_entries_start[0x30 - 0x20][1], (u8)0x30);
  KT_EXPECT_EQ(t, irq_entries_start[0x90 - 0x20][1], (u8)0x90);
}

// The local timer's frame: the tick reads it while the timer's handler
// runs; softirqs run at the interrupt's exit are past the interrupt and
// see none, as after a device interrupt.
namespace {
struct {
  unsigned long handler_cs;
  bool handler_saw_frame;
  struct saved_regs *softirq_saw;
  int softirq_runs;
} timer_frame;
struct tasklet timer_frame_tasklet;

void timer_frame_softirq(struct tasklet *) {
  timer_frame.softirq_saw = get_irq_regs();
  timer_frame.softirq_runs++;
}

void timer_frame_handler(struct clockevent_device *) {
  struct saved_regs *regs = get_irq_regs();
  timer_frame.handler_saw_frame = regs != nullptr;
  if (regs) timer_frame.handler_cs = regs->cs;
  tasklet_schedule(&timer_frame_tasklet);
}
} // namespace

static void t_timer_frame_scope(struct ktest *t) {
  timer_frame = {};
  timer_frame.softirq_saw = (struct saved_regs *)1;
  tasklet_setup(&timer_frame_tasklet, timer_frame_softirq);
  // Interrupts stay off, so that no real tick comes between.
  unsigned long flags = arch_local_irq_save();
  void (*saved)(struct clockevent_device *) = lapic_clockevent.event_handler;
  lapic_clockevent.event_handler = timer_frame_handler;
  __asm__ __volatile__("int %0" ::"i"(LOCAL_TIMER_VECTOR) : "memory");
  lapic_clockevent.event_handler = saved;
  arch_local_irq_restore(flags);
  KT_EXPECT_TRUE(t, timer_frame.handler_saw_frame);
  KT_EXPECT_EQ(t, timer_frame.handler_cs & 3, 0ul);  // kernel mode was interrupted
  KT_ASSERT_EQ(t, timer_frame.softirq_runs, 1);
  KT_EXPECT_TRUE(t, timer_frame.softirq_saw == nullptr);
  KT_EXPECT_TRUE(t, get_irq_regs() == nullptr);
}

static void t_statistics_rows(struct ktest *t) {
  // With interrupts off, so that no local timer tick counts in between.
  unsigned long flags = arch_local_irq_save();
  struct irq_cpustat saved = irq_stat;
  int err = atomic_read(&x86_irq_error_counter), mis = atomic_read(&x86_irq_misrouted_counter);
  irq_stat = irq_cpustat{};
  irq_stat.nmi_count = 3;
  irq_stat.spurious_irqs = 12;
  irq_stat.posted_intr_wakeups = 7;
  atomic_set(&x86_irq_error_counter, 2);
  atomic_set(&x86_irq_misrouted_counter, 0);
  char buf[1024];
  int len = x86_format_interrupt_counts(buf, sizeof(buf), 4);
  u64 sum = x86_irq_counts_sum();
  irq_stat = saved;
  atomic_set(&x86_irq_error_counter, err);
  atomic_set(&x86_irq_misrouted_counter, mis);
  arch_local_irq_restore(flags);
  KT_EXPECT_EQ(t, len, (int)strlen(buf));
  KT_EXPECT_STREQ(t, buf,
                  " NMI:          3   Non-maskable interrupts\n"
                  " LOC:          0   Local timer interrupts\n"
                  " SPU:         12   Spurious interrupts\n"
                  " PMI:          0   Performance monitoring interrupts\n"
                  " IWI:          0   IRQ work interrupts\n"
                  " RTR:          0   APIC ICR read retries\n"
                  " ERR:          2\n"
                  " MIS:          0\n"
                  " PIN:          0   Posted-interrupt notification event\n"
                  " NPI:          0   Nested posted-interrupt event\n"
                  " PIW:          7   Posted-interrupt wakeup event\n");
  KT_EXPECT_EQ(t, sum, (u64)15);
  // A short buffer is cut, never overrun.
  char small[16];
  memset(small, 'x', sizeof(small));
  KT_EXPECT_EQ(t, x86_format_interrupt_counts(small, 10, 3), 9);
  KT_EXPECT_EQ(t, small[9], '\0');
  KT_EXPECT_EQ(t, small[10], 'x');
}

static void t_stack_types(struct ktest *t) {
  static const struct {
    enum stack_type type;
    const char *name;
  } names[] = {{STACK_TYPE_IRQ, "IRQ"}, {STACK_TYPE_SOFTIRQ, "SOFTIRQ"}, {STACK_TYPE_ENTRY, "ENTRY_TRAMPOLINE"},
               {STACK_TYPE_EXCEPTION, "#DF"}};
  for (const auto &n : names) KT_EXPECT_STREQ(t, x86_stack_type_name(n.type), n.name);
  KT_EXPECT_TRUE(t, x86_stack_type_name(STACK_TYPE_TASK) == nullptr);
  struct stack_info info;
  unsigned long local;
  KT_EXPECT_EQ(t, x86_get_stack_info(&local, nullptr, &info, nullptr), 0);
  KT_EXPECT_EQ(t, (int)info.type, (int)STACK_TYPE_TASK);
  KT_EXPECT_EQ(t, x86_get_stack_info(nullptr, nullptr, &info, nullptr), -EINVAL);
  // Both ends of the IRQ stack belong to it.
  KT_ASSERT_TRUE(t, hardirq_stack_ptr != nullptr);
  KT_EXPECT_EQ(t, x86_get_stack_info(hardirq_stack_ptr + IRQ_STACK_SIZE / 4, nullptr, &info, nullptr), 0);
  KT_EXPECT_EQ(t, (int)info.type, (int)STACK_TYPE_IRQ);
  KT_EXPECT_EQ(t, x86_get_stack_info(softirq_stack_ptr, nullptr, &info, nullptr), 0);
  KT_EXPECT_EQ(t, (int)info.type, (int)STACK_TYPE_SOFTIRQ);
  // The double-fault stack as the CPU entry area maps it, up to its
  // task-state segment; it leads to the stack the main segment saved.
  struct cpu_entry_area_view cea;
  get_cpu_entry_area(0, &cea);
  KT_EXPECT_EQ(t, x86_get_stack_info((unsigned long *)(cea.doublefault_stack + 0x100), nullptr, &info, nullptr), 0);
  KT_EXPECT_EQ(t, (int)info.type, (int)STACK_TYPE_EXCEPTION);
  KT_EXPECT_EQ(t, (unsigned long)info.begin, cea.doublefault_stack);
  KT_EXPECT_EQ(t, (unsigned long)info.end, cea.doublefault_stack + 0xf98);
  KT_EXPECT_EQ(t, (unsigned long)info.next_sp, (unsigned long)cpu_tss_rw.x86_tss.sp);
  KT_EXPECT_EQ(t, x86_get_stack_info((unsigned long *)(cea.doublefault_stack + 0xf98), nullptr, &info, nullptr),
               -EINVAL);
  // A walk that comes back to a stack it has seen is cut, with one warning.
  unsigned long visited = 0;
  KT_EXPECT_EQ(t, x86_get_stack_info(&local, nullptr, &info, &visited), 0);
  cap_start();
  KT_EXPECT_EQ(t, x86_get_stack_info(&local, nullptr, &info, &visited), -EINVAL);
  KT_EXPECT_EQ(t, x86_get_stack_info(&local, nullptr, &info, &visited), -EINVAL);
  cap_stop();
  KT_EXPECT_EQ(t, count_of(cap_buf, "WARNING: stack recursion on stack type 1\n"), 1u);
  KT_EXPECT_EQ(t, (int)info.type, (int)STACK_TYPE_UNKNOWN);
}

// ---- the vector domain -------------------------------------------------------------

// A software line whose only level is in the vector domain.
static int vector_line(void) {
  int irq = __irq_alloc_descs(-1, 64, 1, -1, nullptr, nullptr);
  if (irq >= 0) irq_to_desc((unsigned int)irq)->irq_data.domain = x86_vector_domain;
  return irq;
}

static void t_vector_alloc_activate(struct ktest *t) {
  int irq = vector_line();
  KT_ASSERT_GE(t, irq, 0);
  struct irq_desc *desc = irq_to_desc((unsigned int)irq);
  struct irq_data *data = &desc->irq_data;
  unsigned int allocated = irq_matrix_allocated_count(x86_vector_matrix());
  // Without a mask: only a reservation, pointed at the shutdown vector.
  struct irq_alloc_request req;
  irq_alloc_request_init(&req, nullptr);
  KT_ASSERT_EQ(t, vector_domain_alloc(x86_vector_domain, (unsigned int)irq, 1, &req), 0);
  KT_ASSERT_TRUE(t, irqd_cfg(data) != nullptr);
  KT_EXPECT_EQ(t, irqd_cfg(data)->vector, (u32)MANAGED_IRQ_SHUTDOWN_VECTOR);
  KT_EXPECT_TRUE(t, data->chip != &irq_chip_none);
  KT_EXPECT_STREQ(t, data->chip->name, "APIC");
  KT_EXPECT_EQ(t, irq_matrix_allocated_count(x86_vector_matrix()), allocated);
  // Activation assigns a real vector, which then delivers the descriptor.
  KT_ASSERT_EQ(t, irq_domain_activate_line(data, false), 0);
  u32 vector = irqd_cfg(data)->vector;
  KT_EXPECT_GE(t, vector, (u32)0x20);
  KT_EXPECT_LT(t, vector, (u32)0xec);
  KT_EXPECT_TRUE(t, vector_to_irq[vector] == desc);
  KT_EXPECT_EQ(t, irq_matrix_allocated_count(x86_vector_matrix()), allocated + 1);
  // The MSI message for destination ID 0, vector 0x41, logical mode.
  struct irq_vector_cfg saved = *irqd_cfg(data);
  *irqd_cfg(data) = {0, 0x41};
  struct msi_msg msg = {};
  data->chip->chip_compose_msi(data, &msg);
  *irqd_cfg(data) = saved;
  KT_EXPECT_EQ(t, msg.address_lo, 0xfee00004u);
  KT_EXPECT_EQ(t, msg.address_hi, 0u);
  KT_EXPECT_EQ(t, msg.data, 0x4041u);
  // An interrupt on that vector reaches the line's flow handler.
  u32 count = irq_total_count((unsigned int)irq);
  irq_set_handler((unsigned int)irq, handle_simple_irq);
  cap_start();
  generic_handle_irq((unsigned int)irq);
  cap_stop();
  KT_EXPECT_EQ(t, irq_total_count((unsigned int)irq), count);  // no action: only pending
  // Deactivation releases the vector: the entry is marked shut down.
  irq_domain_deactivate_line(data);
  KT_EXPECT_TRUE(t, vector_to_irq[vector] == VEC_SHUTDOWN);
  KT_EXPECT_EQ(t, irqd_cfg(data)->vector, (u32)MANAGED_IRQ_SHUTDOWN_VECTOR);
  vector_domain_free(x86_vector_domain, (unsigned int)irq, 1);
  KT_EXPECT_TRUE(t, data->chip_data == nullptr);
  KT_EXPECT_EQ(t, irq_matrix_allocated_count(x86_vector_matrix()), allocated);
  vector_to_irq[vector] = VEC_EMPTY;
  irq_free_descs((unsigned int)irq, 1);
}

static void t_vector_alloc_with_mask(struct ktest *t) {
  int irq = vector_line();
  KT_ASSERT_GE(t, irq, 0);
  struct irq_data *data = &irq_to_desc((unsigned int)irq)->irq_data;
  const unsigned long cpu0 = 1, none = 0;
  struct irq_alloc_request req;
  // A request for no CPU at all fails and leaves nothing behind.
  irq_alloc_request_init(&req, &none);
  KT_EXPECT_EQ(t, vector_domain_alloc(x86_vector_domain, (unsigned int)irq, 1, &req), -EINVAL);
  KT_EXPECT_TRUE(t, data->chip_data == nullptr);
  // With CPU 0 the vector is assigned at once.
  irq_alloc_request_init(&req, &cpu0);
  KT_ASSERT_EQ(t, vector_domain_alloc(x86_vector_domain, (unsigned int)irq, 1, &req), 0);
  u32 vector = irqd_cfg(data)->vector;
  KT_EXPECT_TRUE(t, vector >= 0x20 && vector < 0xec);
  KT_EXPECT_TRUE(t, vector_to_irq[vector] == irq_to_desc((unsigned int)irq));
  // Multi-vector MSI is not supported.
  req.flags = X86_IRQ_ALLOC_CONTIGUOUS_VECTORS;
  KT_EXPECT_EQ(t, vector_domain_alloc(x86_vector_domain, (unsigned int)irq, 2, &req), -ENOSYS);
  vector_domain_free(x86_vector_domain, (unsigned int)irq, 1);
  KT_EXPECT_TRUE(t, vector_to_irq[vector] == VEC_SHUTDOWN);
  vector_to_irq[vector] = VEC_EMPTY;
  irq_free_descs((unsigned int)irq, 1);
}

static void t_legacy_vectors(struct ktest *t) {
  if (ioapic_count()) {
    ktest_note("the IO-APIC serves the legacy lines");
    return;
  }
  // Each 8259 line's fixed vector delivers its descriptor; the cascade's
  // vector is a system vector and delivers nothing.
  for (unsigned int n = 0; n < 16; n++) {
    if (n == 2) {
      KT_EXPECT_TRUE(t, vector_to_irq[0x32] == VEC_EMPTY);
      continue;
    }
    if (vector_to_irq[0x30 + n] != irq_to_desc(n)) KT_FAIL(t, "line %u: vector 0x%x", n, 0x30 + n);
  }
  struct vector_matrix *m = x86_vector_matrix();
  KT_EXPECT_TRUE(t, test_bit(0x32, m->system_map));
  // Without an IO-APIC the legacy vectors become system vectors, so the
  // allocator never hands them out.
  if (!test_bit(0x31, m->system_map)) vector_mark_legacy_vectors();
  for (unsigned int n = 0; n < 16; n++)
    if (!test_bit(0x30 + n, m->system_map)) KT_FAIL(t, "vector 0x%x is not a system vector", 0x30 + n);
  KT_EXPECT_EQ(t, nr_irqs >= 32, true);
}

// ---- the 8259 ------------------------------------------------------------------------

static void t_8259_masks(struct ktest *t) {
  if (ioapic_count()) {
    ktest_note("the IO-APIC serves the legacy lines: the 8259 cases run in PIC mode");
    return;
  }
  u16 saved = i8259A_cached_mask;
  u8 master = inb(PIC_MASTER_IMR), slave = inb(PIC_SLAVE_IMR);
  // Line 13 lives in the slave's half, line 3 in the master's (line 9
  // carries the ACPI SCI).
  legacy_pic->unmask_line(13);
  KT_EXPECT_EQ(t, inb(PIC_SLAVE_IMR) & 0x20, 0);
  KT_EXPECT_EQ(t, inb(PIC_MASTER_IMR), master);
  legacy_pic->mask_line(13);
  KT_EXPECT_EQ(t, inb(PIC_SLAVE_IMR), slave);
  legacy_pic->unmask_line(3);
  KT_EXPECT_EQ(t, inb(PIC_MASTER_IMR) & 0x08, 0);
  KT_EXPECT_EQ(t, inb(PIC_SLAVE_IMR), slave);
  legacy_pic->mask_line(3);
  KT_EXPECT_EQ(t, inb(PIC_MASTER_IMR), master);
  KT_EXPECT_EQ(t, i8259A_cached_mask, saved);
  // Mask all, then restore from the cached mask.
  legacy_pic->mask_all();
  KT_EXPECT_EQ(t, inb(PIC_MASTER_IMR), 0xff);
  legacy_pic->restore_mask();
  KT_EXPECT_EQ(t, inb(PIC_MASTER_IMR), master);
  KT_EXPECT_EQ(t, inb(PIC_SLAVE_IMR), slave);
  KT_EXPECT_STREQ(t, i8259A_chip.name, "XT-PIC");
  KT_EXPECT_TRUE(t, irq_to_desc(5)->irq_data.chip == &i8259A_chip);
  KT_EXPECT_TRUE(t, irq_to_desc(5)->handle_irq == handle_level_irq);
}

static void t_8259_spurious(struct ktest *t) {
  if (ioapic_count()) {
    ktest_note("the IO-APIC serves the legacy lines: the 8259 cases run in PIC mode");
    return;
  }
  // Line 7 is masked and not in service: a mask-and-acknowledge there is a
  // spurious interrupt, reported once and counted every time.
  KT_ASSERT_NE(t, i8259A_cached_mask & 0x80, 0);
  int errors = atomic_read(&x86_irq_error_counter);
  u16 reported = i8259A_spurious_reported;
  struct irq_data *data = &irq_to_desc(7)->irq_data;
  unsigned long flags = arch_local_irq_save();
  i8259A_chip.chip_mask_ack(data);
  i8259A_chip.chip_mask_ack(data);
  arch_local_irq_restore(flags);
  KT_EXPECT_EQ(t, atomic_read(&x86_irq_error_counter), errors + 2);
  KT_EXPECT_NE(t, i8259A_spurious_reported & 0x80, 0);
  KT_EXPECT_EQ(t, (u16)(i8259A_spurious_reported & ~0x80), (u16)(reported & ~0x80));
  KT_EXPECT_NE(t, i8259A_cached_mask & 0x80, 0);
}

static void t_null_controller(struct ktest *t) {
  KT_EXPECT_EQ(t, null_legacy_pic.line_count, 0);
  KT_EXPECT_EQ(t, null_legacy_pic.probe(), 0);
  KT_EXPECT_EQ(t, null_legacy_pic.line_pending(3), 0);
  KT_EXPECT_TRUE(t, null_legacy_pic.chip == &dummy_irq_chip);
  KT_EXPECT_EQ(t, i8259_legacy_pic.line_count, 16);
}

// ---- platform tables -----------------------------------------------------------------

static void t_pat_range_untracked(struct ktest *t) {
  static const struct {
    u64 start, end;
    bool untracked;
  } cases[] = {
      {0xa0000, 0x100000, true},
      {0x9ffff, 0x100000, false},
      {0xa0000, 0x100001, false},
      {0xc0000, 0xc8000, true},
      {0x100000, 0x200000, false},
  };
  for (const auto &c : cases)
    if (x86_platform.pat_range_untracked(c.start, c.end) != c.untracked)
      KT_FAIL(t, "%#llx-%#llx", c.start, c.end);
}

// What the early quirks and the device init calls left behind on QEMU's PC
// (sub-architecture 0): the PC set-up hooks in their slots, the BIOS area
// reservation asked for, and the 8259's hooks on the system-core list.
static void t_boot_platform_state(struct ktest *t) {
  KT_EXPECT_EQ(t, boot_block.hardware_subarch, 0u);
  KT_EXPECT_TRUE(t, x86_setup_hooks.reserve_standard_resources == x86_pc_reserve_resources);
  KT_EXPECT_TRUE(t, x86_setup_hooks.ioapic_ids_setup == mptable_ioapic_ids_setup);
  KT_EXPECT_EQ(t, x86_platform.legacy_devices.bios_area_reserve, 1);

  KT_ASSERT_TRUE(t, legacy_pic == &i8259_legacy_pic);
  unsigned int found = 0;
  struct syscore_ops *ops;
  list_for_each_entry(ops, &syscore_ops_list, node) found += ops == &i8259_syscore_ops;
  KT_EXPECT_EQ(t, found, 1u);
  KT_EXPECT_TRUE(t, i8259_syscore_ops.suspend == i8259A_suspend);
  KT_EXPECT_TRUE(t, i8259_syscore_ops.resume == i8259A_resume);
  KT_EXPECT_TRUE(t, i8259_syscore_ops.shutdown == i8259A_shutdown);
}

static void t_platform_quirks(struct ktest *t) {
  struct x86_platform_ops saved_platform = x86_platform;
  struct x86_init_ops saved_hooks = x86_setup_hooks;
  struct legacy_pic_record *saved_pic = legacy_pic;

  x86_setup_hooks.reserve_standard_resources = nullptr;
  x86_setup_hooks.ioapic_ids_setup = x86_setup_noop;
  x86_early_platform_quirks_for(3);
  const struct x86_legacy_devices *l = &x86_platform.legacy_devices;
  KT_EXPECT_EQ(t, l->kbd_controller, 0);
  KT_EXPECT_EQ(t, l->cmos_clock, 0);
  KT_EXPECT_EQ(t, l->pnp_bios_ok, 0);
  KT_EXPECT_TRUE(t, pnp_bios_disabled());
  KT_EXPECT_TRUE(t, x86_setup_hooks.reserve_standard_resources == nullptr);
  KT_EXPECT_TRUE(t, x86_setup_hooks.ioapic_ids_setup == x86_setup_noop);

  x86_early_platform_quirks_for(0);
  KT_EXPECT_EQ(t, l->kbd_controller, 2);
  KT_EXPECT_EQ(t, l->cmos_clock, 1);
  KT_EXPECT_EQ(t, l->bios_area_reserve, 1);
  KT_EXPECT_FALSE(t, pnp_bios_disabled());
  KT_EXPECT_TRUE(t, x86_setup_hooks.reserve_standard_resources == x86_pc_reserve_resources);
  KT_EXPECT_TRUE(t, x86_setup_hooks.ioapic_ids_setup == mptable_ioapic_ids_setup);

  // Reduced-hardware firmware: no legacy timer, no 8259, no legacy lines.
  x86_setup_hooks.acpi_reduced_hw_setup();
  KT_EXPECT_TRUE(t, x86_setup_hooks.legacy_timer_setup == x86_setup_noop);
  KT_EXPECT_TRUE(t, x86_setup_hooks.irq_pre_vector_setup == x86_setup_noop);
  KT_EXPECT_EQ(t, legacy_pic->line_count, 0);

  x86_platform = saved_platform;
  x86_setup_hooks = saved_hooks;
  legacy_pic = saved_pic;

  KT_EXPECT_EQ(t, atomic_read(&nmi_ignore_count), 0);
  nmi_ignore_begin();
  KT_EXPECT_EQ(t, atomic_read(&nmi_ignore_count), 1);
  nmi_ignore_end();
  KT_EXPECT_EQ(t, atomic_read(&nmi_ignore_count), 0);
}

// The FADT's boot-architecture flags on the legacy record, and a
// reduced-hardware FADT running the reduced-hardware set-up.
static void t_fadt_legacy_flags(struct ktest *t) {
  static const struct {
    u8 revision;
    u32 length;
    u16 boot_flags;
    u32 flags;
    int kbd_before;
    int pnp, kbd, cmos, vga;
    bool reduced;
  } cases[] = {
      {3, 268, 0x0003, 0, 2, 1, 2, 1, 0, false},  // legacy devices and 8042
      {3, 268, 0x0000, 0, 2, 0, 1, 1, 0, false},  // neither: no PnP BIOS, firmware says no i8042
      {3, 268, 0x0000, 0, 0, 0, 0, 1, 0, false},  // absent by platform stays so
      {2, 268, 0x0001, 0, 2, 1, 2, 1, 0, false},  // revision 2: the 8042 flag is not read
      {3, 268, 0x0027, 0, 2, 1, 2, 0, 1, false},  // no CMOS clock, no VGA
      {5, 268, 0x0003, ACPI_FADT_HW_REDUCED, 2, 1, 2, 1, 0, true},
      {1, 100, 0x0000, 0, 2, 1, 2, 1, 0, false},  // too short for the flags
  };
  struct x86_platform_ops saved_platform = x86_platform;
  struct x86_init_ops saved_hooks = x86_setup_hooks;
  struct legacy_pic_record *saved_pic = legacy_pic;
  for (const auto &c : cases) {
    static struct acpi_table_fadt fadt;
    memset(&fadt, 0, sizeof(fadt));
    memcpy(fadt.header.signature, "FACP", 4);
    fadt.header.revision = c.revision;
    fadt.header.length = c.length;
    fadt.boot_flags = c.boot_flags;
    fadt.flags = c.flags;
    x86_platform = saved_platform;
    x86_setup_hooks = saved_hooks;
    legacy_pic = saved_pic;
    struct x86_legacy_devices *l = &x86_platform.legacy_devices;
    *l = {c.kbd_before, 1, 1, 0, 1, 1};
    x86_acpi_fadt_platform_adjust(&fadt);
    bool reduced = x86_setup_hooks.legacy_timer_setup == x86_setup_noop &&
                   x86_setup_hooks.irq_pre_vector_setup == x86_setup_noop && legacy_pic->line_count == 0;
    if (l->pnp_bios_ok != c.pnp || l->kbd_controller != c.kbd || l->cmos_clock != c.cmos ||
        l->vga_absent != c.vga || reduced != c.reduced)
      KT_FAIL(t, "rev %u boot %#x flags %#x: pnp %d kbd %d cmos %d vga %d reduced %d", c.revision, c.boot_flags,
              c.flags, l->pnp_bios_ok, l->kbd_controller, l->cmos_clock, l->vga_absent, reduced);
  }
  x86_platform = saved_platform;
  x86_setup_hooks = saved_hooks;
  legacy_pic = saved_pic;
}

// Modules reach the run-time platform operations through their table, and
// the root vector domain and an interrupt's vector through theirs.
static void t_platform_exported(struct ktest *t) {
  static const struct ktest_export exports[] = {KTEST_EXPORT(x86_platform), KTEST_EXPORT(x86_vector_domain),
                                                KTEST_EXPORT(irqd_cfg)};
  ktest_expect_exported(t, exports);
}

// Modules reach the legacy controller only through its pointer.
static void t_legacy_pic_exported(struct ktest *t) {
  static const struct ktest_export exports[] = {KTEST_EXPORT(legacy_pic), KTEST_EXPORT(irq_stat),
                                                KTEST_EXPORT(profile_pc),
                                                KTEST_EXPORT(kvm_set_posted_intr_wakeup_handler)};
  ktest_expect_exported(t, exports);
}

// The wakeup vector calls the handler set last; null puts back the empty
// default.
int wakeup_calls;
void count_wakeup() { wakeup_calls++; }

static void t_posted_intr_wakeup_handler(struct ktest *t) {
  u32 before = irq_stat.posted_intr_wakeups;
  wakeup_calls = 0;
  kvm_set_posted_intr_wakeup_handler(count_wakeup);
  __asm__ __volatile__("int %0" ::"i"(POSTED_INTR_WAKEUP_VECTOR) : "memory");
  KT_EXPECT_EQ(t, wakeup_calls, 1);
  kvm_set_posted_intr_wakeup_handler(nullptr);
  __asm__ __volatile__("int %0" ::"i"(POSTED_INTR_WAKEUP_VECTOR) : "memory");
  KT_EXPECT_EQ(t, wakeup_calls, 1);
  KT_EXPECT_EQ(t, irq_stat.posted_intr_wakeups, before + 2);
}

// A counter narrower than 64 bits registers without its user-space clock
// mode, and says so; a full-width one keeps it.
u64 read_nothing(struct clocksource *) { return 0; }

static void t_clocksource_vdso_mask(struct ktest *t) {
  static const struct {
    u64 mask;
    int mode, kept;
    bool warned;
  } cases[] = {
      {0xffffffffull, 1, 0, true},
      {~0ull, 1, 1, false},
      {0xffffffull, 0, 0, false},
  };
  for (const auto &c : cases) {
    static struct clocksource cs;
    cs = {};
    cs.read = read_nothing;
    cs.mask = c.mask;
    cs.name = "ktest-narrow";
    cs.rating = 1;
    cs.vdso_mode = c.mode;
    cs.flags = CS_CONTINUOUS;
    cap_buf[0] = 0;
    cap_start();
    KT_EXPECT_EQ(t, clocksource_register_hz(&cs, 1000000), 0);
    cap_stop();
    cap_buf[sizeof(cap_buf) - 1] = 0;
    KT_EXPECT_EQ(t, cs.vdso_mode, c.kept);
    KT_EXPECT_EQ(t, strstr(cap_buf, "clocksource ktest-narrow registered with invalid mask 00000000ffffffff for "
                                    "VDSO. Disabling VDSO support.\n") != nullptr,
                 c.warned);
    KT_EXPECT_EQ(t, clocksource_unregister(&cs), 0);
  }
}

static const struct ktest_case x86_irq_cases[] = {
    KTEST_CASE(t_serial_interrupt),
    KTEST_CASE(t_shared_serial_line),
    KTEST_CASE(t_keyboard_interrupt),
    KTEST_CASE(t_timer_line_open_with_its_handler),
    KTEST_CASE(t_vector_without_handler),
    KTEST_CASE(t_spurious_vectors),
    KTEST_CASE(t_gates),
    KTEST_CASE(t_timer_frame_scope),
    KTEST_CASE(t_statistics_rows),
    KTEST_CASE(t_stack_types),
    KTEST_CASE(t_vector_alloc_activate),
    KTEST_CASE(t_vector_alloc_with_mask),
    KTEST_CASE(t_legacy_vectors),
    KTEST_CASE(t_8259_masks),
    KTEST_CASE(t_8259_spurious),
    KTEST_CASE(t_null_controller),
    KTEST_CASE(t_pat_range_untracked),
    KTEST_CASE(t_boot_platform_state),
    KTEST_CASE(t_platform_quirks),
    KTEST_CASE(t_legacy_pic_exported),
    KTEST_CASE(t_posted_intr_wakeup_handler),
    KTEST_CASE(t_clocksource_vdso_mask),
    KTEST_CASE(t_fadt_legacy_flags),
    KTEST_CASE(t_platform_exported),
};
KTEST_SUITE(x86_irq, x86_irq_cases);
KTEST_CONFIG(x86_irq, "pic", "", "noapic");
