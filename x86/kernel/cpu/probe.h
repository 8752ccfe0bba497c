// The processor as the vendor set-up code sees it: CPUID, model-specific
// registers and the Cyrix configuration ports, each through one call that
// a table of answers can stand in for.  A table lets the set-up of vendors
// and models that the emulator does not offer run against their documented
// registers; without one every call goes to the processor.
#pragma once

#include "nolvo/types.h"

struct probe_cpuid_leaf {
  u32 leaf, sub;
  u32 regs[4];  // EAX, EBX, ECX, EDX
};

struct probe_pci_reg {
  u8 bus, dev, fn;
  u16 offset;
  u32 value;
};

struct probe_msr {
  u32 msr;
  u64 value;
  bool read_only;   // writes fault
  unsigned int writes;
};

// A stand-in processor: leaves not listed read as zeros, MSRs not listed
// fault.  `cyrix_regs` answers the configuration ports 0x22/0x23 (register
// index, then data); `cyrix_fixed` lists registers whose writes are ignored.
struct probe_table {
  const struct probe_cpuid_leaf *leaves;
  unsigned int nleaves;
  struct probe_msr *msrs;
  unsigned int nmsrs;
  const struct probe_pci_reg *pci;
  unsigned int npci;
  unsigned long cr0_set;  // CR0 bits the set-up asked for
  bool cyrix_ports;
  u8 cyrix_regs[256];
  u8 cyrix_fixed[256];
};

// Installs a stand-in (null: the processor again); the previous one.
struct probe_table *cpu_probe_install(struct probe_table *table);
struct probe_msr *cpu_probe_find_msr(struct probe_table *table, u32 msr);

void probe_cpuid_count(u32 leaf, u32 sub, u32 *a, u32 *b, u32 *c, u32 *d);
static inline void probe_cpuid(u32 leaf, u32 *a, u32 *b, u32 *c, u32 *d) { probe_cpuid_count(leaf, 0, a, b, c, d); }
u32 probe_cpuid_eax(u32 leaf);
u32 probe_cpuid_ebx(u32 leaf);
u32 probe_cpuid_ecx(u32 leaf);
u32 probe_cpuid_edx(u32 leaf);
// The fault-safe MSR accessors (0 or -EIO).
int probe_msr_read(u32 msr, u64 *value);
int probe_msr_write(u32 msr, u64 value);
int probe_msr_bit_set(u32 msr, u8 bit);
int probe_msr_bit_clear(u32 msr, u8 bit);
// The all-register form (the MSR in ECX); 0 or -EIO.
int probe_rdmsr_regs(u32 regs[8]);
int probe_wrmsr_regs(u32 regs[8]);
// Configuration space of PCI bus 0 through the port mechanism, before the
// PCI code runs; all ones when nothing answers.
u32 probe_pci_read32(u8 bus, u8 dev, u8 fn, u16 offset);
u16 probe_pci_read16(u8 bus, u8 dev, u8 fn, u16 offset);
// Sets CR0 bits (through the pinning-aware write).
void probe_cr0_set(unsigned long bits);
// Cyrix configuration registers.
u8 probe_cyrix_read(u8 reg);
void probe_cyrix_write(u8 reg, u8 value);
