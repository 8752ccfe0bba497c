// Interrupt set-up at start-up: the external-vector and local-APIC gates,
// the legacy controller's lines, the system vectors and the 8259 cascade.
#include "nolvo/kernel.h"
#include "nolvo/init.h"
#include "nolvo/interrupt.h"
#include "nolvo/irqdesc.h"
#include "nolvo/x86/desc.h"
#include "nolvo/x86/hw_irq.h"
#include "nolvo/x86/i8259.h"
#include "nolvo/x86/idt.h"
#include "nolvo/x86/segment.h"
#include "nolvo/x86/set_memory.h"
#include "nolvo/x86/tlbflush.h"
#include "nolvo/x86/x86_init.h"
#include "../../startup/boot_services.h"

struct apic_gate {
  unsigned int vector;
  void (*handler)(void);
};

// The local APIC's own vectors.
static const struct apic_gate apic_gates[] = {
    {LOCAL_TIMER_VECTOR, asm_sysvec_apic_timer_interrupt},
    {POSTED_INTR_NESTED_VECTOR, asm_sysvec_kvm_posted_intr_nested_ipi},
    {POSTED_INTR_WAKEUP_VECTOR, asm_sysvec_kvm_posted_intr_wakeup_ipi},
    {POSTED_INTR_VECTOR, asm_sysvec_kvm_posted_intr_ipi},
    {IRQ_WORK_VECTOR, asm_sysvec_irq_work},
    {X86_PLATFORM_IPI_VECTOR, asm_sysvec_x86_platform_ipi},
    {ERROR_APIC_VECTOR, asm_sysvec_error_interrupt},
    {SPURIOUS_APIC_VECTOR, asm_sysvec_spurious_apic_interrupt},
};

static inline bool is_system_vector(unsigned int v) { return system_vectors[v / 32] & (1ul << (v % 32)); }

void __init idt_setup_apic_and_irq_gates(void) {
  for (const auto &g : apic_gates) {
    idt_set_gate(g.vector, (const void *)g.handler, __KERNEL_CS, GATE_ATTR_INTR);
    system_vectors[g.vector / 32] |= 1ul << (g.vector % 32);
  }
  for (unsigned int v = FIRST_EXTERNAL_VECTOR; v < FIRST_SYSTEM_VECTOR; v++)
    if (!is_system_vector(v))
      idt_set_gate(v, irq_entries_start[v - FIRST_EXTERNAL_VECTOR], __KERNEL_CS, GATE_ATTR_INTR);
  for (unsigned int v = FIRST_SYSTEM_VECTOR; v < NR_VECTORS; v++)
    if (!is_system_vector(v))
      idt_set_gate(v, irq_entries_start[v - FIRST_EXTERNAL_VECTOR], __KERNEL_CS, GATE_ATTR_INTR);
  // From now on the processor reads the table through its read-only alias
  // in the CPU entry area, and the table's own page is read-only too.
  idt_descr.address = (u32)cpu_entry_area_idt();
  x86_load_idt();
  x86_pages_make_readonly((unsigned long)idt_table, 1);
}

void x86_load_idt(void) { load_current_idt(); }

void x86_load_empty_idt(unsigned long base) {
  const struct desc_ptr empty = {0, (u32)base};
  load_idt(&empty);
}

// Slot 6: the legacy controller and the chips of the legacy interrupts.
void __init x86_irq_pre_vector_setup(void) { legacy_pic_setup_lines(); }

// Slot 7: the interrupt set-up proper.
void __init x86_native_irq_setup(void) {
  x86_setup_hooks.irq_pre_vector_setup();
  idt_setup_apic_and_irq_gates();
  vector_mark_system_vectors();
  if (!ioapic_count() && legacy_pic->line_count) {
    if (request_irq(PIC_CASCADE_IR, no_action, IRQ_REQ_NO_THREAD, "cascade", nullptr))
      printk(KERN_ERR "%s: request_irq() failed\n", "cascade");
  }
}

// The start-up step: interrupt stacks, then the platform's set-up.
void __init x86_irq_setup(void) {
  x86_irq_stack_init();
  x86_setup_hooks.irq_setup();
}
