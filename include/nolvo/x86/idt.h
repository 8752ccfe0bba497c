// The interrupt descriptor table and the boot tables that fill it.
#pragma once

#define IDT_ENTRIES 256
#define FIRST_EXTERNAL_VECTOR 0x20
#define FIRST_SYSTEM_VECTOR 0xec
#define IA32_SYSCALL_VECTOR 0x80

// Gate attribute words: type byte in the high half.
#define GATE_ATTR_INTR 0x8e00       // present 32-bit interrupt gate, DPL 0
#define GATE_ATTR_USER_INTR 0xee00  // the same with DPL 3
#define GATE_ATTR_TASK 0x8500       // present task gate

#ifndef __ASSEMBLY__
#include "nolvo/types.h"
#include "nolvo/x86/desc.h"

// One record of a boot table.
struct idt_data {
  u32 vector;
  u32 segment;   // code selector, or the task's TSS selector for a task gate
  u16 attr;
  const void *handler;
};

extern gate_desc idt_table[IDT_ENTRIES];
extern struct desc_ptr idt_descr;

// Vectors installed by a boot table; the catch-all fill skips them.
extern unsigned long system_vectors[IDT_ENTRIES / 32];

// Writes one gate.
void idt_set_gate(unsigned int vector, const void *handler, u16 segment, u16 attr);
// Writes a gate that user code may reach (DPL 3), such as the system-call
// gate, and marks the vector as a system vector.
void idt_install_system_gate(unsigned int vector, const void *handler);

// The early table: debug, int3 and page fault, loaded before the full set.
void idt_setup_early_traps(void);
// The default table: every exception vector and the system-call gate.
void idt_setup_traps(void);
// Every vector from 0x20 up that no boot table installed gets an entry that
// reports the unexpected vector.
void idt_setup_unknown_vectors(void);
// Loads the IDT register with the kernel's table.
void load_current_idt(void);

static inline void store_idt(struct desc_ptr *d) { __asm__ __volatile__("sidt %0" : "=m"(*d)); }
static inline void store_gdt(struct desc_ptr *d) { __asm__ __volatile__("sgdt %0" : "=m"(*d)); }
#endif
