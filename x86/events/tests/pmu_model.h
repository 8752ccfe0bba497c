// The test build's register model of a performance-monitoring unit: CPUID
// leaves, an MSR file with per-register faults, counters of a set width
// that RDPMC reads, the local APIC performance entry, and overflows that
// set the global status and are delivered as real NMIs to this CPU.
#pragma once

#include "nolvo/types.h"
#include "nolvo/x86/pmu.h"

struct pmu_model_cpuid {
  u32 leaf, sub;
  u32 regs[4];
};

enum : u8 { PMU_MODEL_FAULT_READ = 0x1, PMU_MODEL_FAULT_WRITE = 0x2 };

struct pmu_model_msr {
  u32 msr;
  u64 value;
  u64 write_mask;  // bits a write keeps (counters: the counter width)
  u8 faults;
};

constexpr int PMU_MODEL_MSRS = 128;
constexpr int PMU_MODEL_CPUIDS = 8;

struct pmu_model {
  struct pmu_model_cpuid cpuid[PMU_MODEL_CPUIDS];
  int nr_cpuid;
  struct pmu_model_msr msrs[PMU_MODEL_MSRS];
  int nr_msrs;
  int generic_counters, fixed_counters, counter_bits;
  u32 select_base, counter_base;
  u32 lvtpc;
  unsigned int nmis_sent;
  unsigned int rdpmc_calls;
};

extern struct pmu_model pmu_model_regs;
extern const struct x86_pmu_hw_ops pmu_model_ops;

// An empty model with `gp` general-purpose counters at select 0x186 and
// counter 0xC1, `fixed` fixed counters and the global registers (when
// `fixed` is not 0), counters `bits` wide.
void pmu_model_reset(int gp, int fixed, int bits);
// Adds (or replaces) a CPUID leaf.
void pmu_model_set_cpuid(u32 leaf, u32 sub, u32 a, u32 b, u32 c, u32 d);
// The register, or none; adds one (value 0, all bits writable).
struct pmu_model_msr *pmu_model_msr_find(u32 msr);
struct pmu_model_msr *pmu_model_msr_add(u32 msr, u64 value);
u64 pmu_model_read(u32 msr);
void pmu_model_set(u32 msr, u64 value);
// Advances general-purpose counter `idx` by `delta` events, as the hardware
// counts while its select has the enable bit: passing zero sets the
// counter's global status bit and, when the select asks for the interrupt
// and the APIC entry is unmasked for NMI delivery, masks the entry and
// sends an NMI to this CPU.  Returns whether it overflowed.
bool pmu_model_count(int idx, u64 delta);
// Called first when counter `idx` overflows; true when it took the
// overflow over (the debug-store model writes a PEBS record instead).
extern bool (*pmu_model_overflow_hook)(int idx);
// The counter-overflow interrupt: when the APIC entry is unmasked for NMI
// delivery, masks it and sends an NMI to this CPU.
void pmu_model_raise_pmi(void);
