// The register model's AMD processor: CPUID leaves of the vendor, family
// and extended features, event selects (all 64 bits kept) and 48-bit
// counters at 0xC0010000/0xC0010004 or interleaved from 0xC0010200, RDPMC
// by counter number, and counting with overflows sent as real NMIs.
#pragma once

#include "pmu_model.h"

// Extended feature bits (CPUID 80000001H ECX) the AMD drivers read.
enum : u32 {
  PMU_MODEL_AMD_IBS = 1u << 10,
  PMU_MODEL_AMD_TOPOEXT = 1u << 22,
  PMU_MODEL_AMD_PERFCTR_CORE = 1u << 23,
  PMU_MODEL_AMD_PERFCTR_NB = 1u << 24,
  PMU_MODEL_AMD_PERFCTR_LLC = 1u << 28,
};

// The access table of the AMD model.
extern struct x86_pmu_hw_ops pmu_model_amd_ops;

// An AMD (or Hygon) processor of `family` with the extended features `ext`:
// 6 interleaved counters with the core-counter extension, else 4; with the
// northbridge and last-level-cache features, 4 counters from 0xC0010240
// (RDPMC 6-9) and 6 from 0xC0010230 (RDPMC 10-15).
void pmu_model_amd_reset(unsigned family, u32 ext, bool hygon = false);
// The select and counter MSR of core counter `idx`.
u32 pmu_model_amd_select(int idx);
u32 pmu_model_amd_counter(int idx);
// Advances core counter `idx` by `delta` while its select is enabled; an
// overflow with the interrupt bit and the APIC entry unmasked for NMI
// delivery masks the entry and sends an NMI.  Returns whether it overflowed.
bool pmu_model_amd_count(int idx, u64 delta);
// The boot word's AMD row "amd17h" (family 17h with the core-counter
// extension, northbridge and cache counters, IBS): true when `name` is it.
bool pmu_model_amd_setup(const char *name);
// One tick of the AMD model: core counters, the free-running uncore
// counters, and one tagged instruction of each enabled IBS unit.
void pmu_model_amd_tick(u64 step);
