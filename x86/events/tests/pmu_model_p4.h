// The register model's Netburst registers: 18 counters of 40 bits with
// their CCCRs (0x300-0x311, 0x360-0x371), the ESCRs that exist between
// 0x3A0 and 0x3E1, the miscellaneous enable MSR 0x1A0 and the two metric
// MSRs 0x3F1 and 0x3F2.  Everything else (CPUID, the APIC entry, other
// MSRs) is the base model's.
#pragma once

#include "nolvo/types.h"
#include "nolvo/x86/pmu.h"

struct pmu_model_p4 {
  u64 cccr[18];
  u64 counter[18];
  u64 escr[66];
  u64 misc_enable;
  u64 pebs_enable, matrix_vert;
};

extern struct pmu_model_p4 pmu_model_p4_regs;
extern const struct x86_pmu_hw_ops pmu_model_p4_ops;

// An empty Netburst of family 15 and `model`; `perf_avail` sets bit 7 of
// the miscellaneous enable MSR (performance monitoring available).
void pmu_model_p4_reset(u32 model, bool perf_avail);
// Advances counter `idx` by `delta` while its CCCR is enabled; passing
// zero sets the CCCR's overflow flag and, when the CCCR asks for the
// thread-0 interrupt and the APIC entry is unmasked for NMI delivery,
// masks the entry and sends an NMI to this CPU.  Returns whether it
// overflowed.
bool pmu_model_p4_count(int idx, u64 delta);
// While set, the boot word's ticks leave the counters alone (a suite case
// owns the registers).
extern bool pmu_model_p4_paused;
// The boot word's ticks that advanced the counters so far.
extern unsigned long pmu_model_p4_ticks;
// The boot word's Netburst ("pmu_model=netburst"): 0.
int pmu_model_p4_boot(void);
