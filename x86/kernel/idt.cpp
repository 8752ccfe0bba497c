// The interrupt descriptor table and the boot tables that fill it.
#include "nolvo/kernel.h"
#include "nolvo/spinlock.h"
#include "nolvo/x86/idt.h"
#include "nolvo/x86/segment.h"
#include "nolvo/x86/syscall.h"
#include "nolvo/x86/traps.h"

__attribute__((aligned(4096), section(".bss..page_aligned"))) gate_desc idt_table[IDT_ENTRIES];
// The table itself until its read-only alias in the CPU entry area serves.
struct desc_ptr idt_descr = {IDT_ENTRIES * 8 - 1, (u32)(unsigned long)idt_table};

unsigned long system_vectors[IDT_ENTRIES / 32];

#define INTG(v, fn) {(v), __KERNEL_CS, GATE_ATTR_INTR, (const void *)(fn)}
#define SYSG(v, fn) {(v), __KERNEL_CS, GATE_ATTR_USER_INTR, (const void *)(fn)}
#define TSKG(v, sel) {(v), (sel), GATE_ATTR_TASK, nullptr}

// Loaded before the full set, over the early exception handlers.
static const struct idt_data early_idts[] = {
    INTG(X86_TRAP_DB, asm_trap_debug),
    SYSG(X86_TRAP_BP, asm_trap_int3),
    INTG(X86_TRAP_PF, asm_x86_page_fault_handler),
};

// Every exception vector with a handler.  Vectors 18 and 20-31 have none.
static const struct idt_data def_idts[] = {
    INTG(X86_TRAP_DE, asm_trap_divide_error),
    INTG(X86_TRAP_DB, asm_trap_debug),
    INTG(X86_TRAP_NMI, asm_nmi),
    SYSG(X86_TRAP_BP, asm_trap_int3),
    SYSG(X86_TRAP_OF, asm_trap_overflow),
    INTG(X86_TRAP_BR, asm_trap_bounds),
    INTG(X86_TRAP_UD, asm_trap_invalid_opcode),
    INTG(X86_TRAP_NM, asm_trap_device_not_available),
    TSKG(X86_TRAP_DF, __DOUBLEFAULT_TSS),
    INTG(X86_TRAP_OLD_MF, asm_trap_coproc_segment_overrun),
    INTG(X86_TRAP_TS, asm_trap_invalid_tss),
    INTG(X86_TRAP_NP, asm_trap_segment_not_present),
    INTG(X86_TRAP_SS, asm_trap_stack_segment),
    INTG(X86_TRAP_GP, asm_trap_general_protection),
    INTG(X86_TRAP_PF, asm_x86_page_fault_handler),
    INTG(X86_TRAP_SPURIOUS, asm_trap_spurious_interrupt_bug),
    INTG(X86_TRAP_MF, asm_trap_coprocessor_error),
    INTG(X86_TRAP_AC, asm_trap_alignment_check),
    INTG(X86_TRAP_XF, asm_trap_simd_error),
    SYSG(IA32_SYSCALL_VECTOR, asm_int80_syscall),
};

static void pack_idt_gate(gate_desc *g, const void *handler, u16 segment, u16 attr) {
  unsigned long addr = (unsigned long)handler;
  g->offset_low = (u16)addr;
  g->segment = segment;
  g->reserved = (u8)attr;
  g->type_attr = (u8)(attr >> 8);
  g->offset_high = (u16)(addr >> 16);
}

void idt_set_gate(unsigned int vector, const void *handler, u16 segment, u16 attr) {
  if (WARN_ON_ONCE(vector >= IDT_ENTRIES)) return;
  // With interrupts off no interrupt can see the gate half written.
  gate_desc g;
  pack_idt_gate(&g, handler, segment, attr);
  unsigned long flags = arch_local_irq_save();
  idt_table[vector] = g;
  arch_local_irq_restore(flags);
}

static void idt_setup_from_table(const struct idt_data *t, size_t n, bool sys) {
  for (size_t i = 0; i < n; i++) {
    idt_set_gate(t[i].vector, t[i].handler, (u16)t[i].segment, t[i].attr);
    if (sys) system_vectors[t[i].vector / 32] |= 1UL << (t[i].vector % 32);
  }
}

void idt_install_system_gate(unsigned int vector, const void *handler) {
  if (WARN_ON_ONCE(vector >= IDT_ENTRIES)) return;
  idt_set_gate(vector, handler, __KERNEL_CS, GATE_ATTR_USER_INTR);
  system_vectors[vector / 32] |= 1UL << (vector % 32);
}

void load_current_idt(void) { load_idt(&idt_descr); }

void idt_setup_early_traps(void) {
  // The rest of the table keeps the early handlers until the full set.
  struct desc_ptr cur;
  store_idt(&cur);
  if (cur.address != (u32)(unsigned long)idt_table) {
    size_t len = min((size_t)cur.size + 1, sizeof(idt_table));
    memcpy(idt_table, (const void *)(unsigned long)cur.address, len);
  }
  idt_setup_from_table(early_idts, ARRAY_SIZE(early_idts), false);
  load_current_idt();
}

void idt_setup_traps(void) {
  // Exception vectors without a handler are not present.
  for (unsigned int v = 0; v < FIRST_EXTERNAL_VECTOR; v++) idt_table[v] = gate_desc{};
  idt_setup_from_table(def_idts, ARRAY_SIZE(def_idts), true);
}

void idt_setup_unknown_vectors(void) {
  for (unsigned int v = FIRST_EXTERNAL_VECTOR; v < IDT_ENTRIES; v++) {
    if (system_vectors[v / 32] & (1UL << (v % 32))) continue;
    idt_set_gate(v, unknown_vector_stubs[v - FIRST_EXTERNAL_VECTOR], __KERNEL_CS, GATE_ATTR_INTR);
  }
}
