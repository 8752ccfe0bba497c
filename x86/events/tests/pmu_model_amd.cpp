// The register model's AMD processor.
#include "pmu_model_amd.h"

#include "../amd/amd_ibs.h"
#include "nolvo/errno.h"
#include "nolvo/string.h"
#include "nolvo/x86/processor.h"

#include "nolvo/x86/apic.h"
#include "nolvo/x86/hw_irq.h"

// Models an AMD processor's performance counters on the base model's table of MSR values, so that
// a PMU driver can run against it. Resetting picks the address layout, adds the select and counter
// MSRs, sets the CPUID leaves and builds an access table from the base one with its own RDPMC.
// Counting then works on those MSR values directly, wrapping at 48 bits and raising interrupts. At
// boot the setup makes this table the active one, and a periodic tick drives the core, uncore and
// IBS units.
struct x86_pmu_hw_ops pmu_model_amd_ops;

namespace {

// Written only by the reset, before it computes any address. A change afterwards would aim the
// address helpers at MSRs that were not added.
bool interleaved;

int amd_rdpmc(u32 number, u64 *value) {
  pmu_model_regs.rdpmc_calls++;
  u32 msr;
  // Number 7 reads 0xC0010243, the second northbridge counter. With 4 core counters, numbers 4 and
  // 5 match no range and fail.
  if (number < (u32)pmu_model_regs.generic_counters) msr = pmu_model_amd_counter((int)number);
  else if (number >= 6 && number < 10) msr = 0xC0010241u + 2u * (number - 6);  // northbridge
  else if (number >= 10 && number < 16) msr = 0xC0010231u + 2u * (number - 10);  // last-level cache
  else return -EIO;
  struct pmu_model_msr *m = pmu_model_msr_find(msr);
  // Numbers 6 to 15 pass the ranges even when the reset added no uncore counters; the failed
  // lookup rejects them here.
  if (!m) return -EIO;
  *value = m->value;
  return 0;
}

}  // namespace

// Interleaved, index 2 has its select at 0xC0010204 and its counter at 0xC0010205; otherwise they
// are at 0xC0010002 and 0xC0010006.
u32 pmu_model_amd_select(int idx) { return interleaved ? 0xC0010200u + 2u * (u32)idx : 0xC0010000u + (u32)idx; }
u32 pmu_model_amd_counter(int idx) { return interleaved ? 0xC0010201u + 2u * (u32)idx : 0xC0010004u + (u32)idx; }

void pmu_model_amd_reset(unsigned family, u32 ext, bool hygon) {
  pmu_model_reset(0, 0, 48);
  interleaved = ext & PMU_MODEL_AMD_PERFCTR_CORE;
  struct pmu_model *p = &pmu_model_regs;
  p->generic_counters = interleaved ? 6 : 4;
  p->select_base = pmu_model_amd_select(0);
  p->counter_base = pmu_model_amd_counter(0);
  for (int i = 0; i < p->generic_counters; i++) {
    pmu_model_msr_add(pmu_model_amd_select(i), 0);
    // The mask is also the wrap point that pmu_model_amd_count compares against.
    pmu_model_msr_add(pmu_model_amd_counter(i), 0)->write_mask = (1ull << 48) - 1;
  }
  if (ext & PMU_MODEL_AMD_PERFCTR_NB)
    for (u32 i = 0; i < 4; i++) {
      pmu_model_msr_add(0xC0010240u + 2 * i, 0);
      pmu_model_msr_add(0xC0010241u + 2 * i, 0)->write_mask = (1ull << 48) - 1;
    }
  if (ext & PMU_MODEL_AMD_PERFCTR_LLC)
    for (u32 i = 0; i < 6; i++) {
      pmu_model_msr_add(0xC0010230u + 2 * i, 0);
      pmu_model_msr_add(0xC0010231u + 2 * i, 0)->write_mask = (1ull << 48) - 1;
    }
  pmu_model_set_cpuid(0x8000001e, 0, 0, 0, 0, 0);  // node 0
  // "AuthenticAMD" or "HygonGenuine" in EBX, EDX, ECX.
  if (hygon) pmu_model_set_cpuid(0, 0, 0xd, 0x6f677948, 0x656e6975, 0x6e65476e);
  else pmu_model_set_cpuid(0, 0, 0xd, 0x68747541, 0x444d4163, 0x69746e65);
  // The base family field holds at most 0xf and the rest goes in the extended field at bit 20:
  // 0x17 gives 0x800f00.
  u32 fms = family >= 0xf ? (0xfu << 8) | ((family - 0xf) << 20) : family << 8;
  pmu_model_set_cpuid(1, 0, fms, 0, 0, 0);
  pmu_model_set_cpuid(0x80000000, 0, 0x8000001e, 0, 0, 0);
  pmu_model_set_cpuid(0x80000001, 0, 0, 0, ext, 0);
  // The name and RDPMC are replaced after this copy, which would otherwise overwrite them.
  pmu_model_amd_ops = pmu_model_ops;
  pmu_model_amd_ops.name = "model-amd";
  pmu_model_amd_ops.rdpmc = amd_rdpmc;
}

bool pmu_model_amd_count(int idx, u64 delta) {
  struct pmu_model_msr *sel = pmu_model_msr_find(pmu_model_amd_select(idx));
  struct pmu_model_msr *ctr = pmu_model_msr_find(pmu_model_amd_counter(idx));
  if (!sel || !ctr || !(sel->value & ARCH_PERFMON_EVENTSEL_ENABLE)) return false;
  u64 before = ctr->value;
  ctr->value = (before + delta) & ctr->write_mask;
  // From 2^48 - 100000, a delta of 200000 stores 100000 and overflows; a sum equal to the mask
  // does not. Overflow is reported even if the interrupt bit is clear.
  if (before + delta <= ctr->write_mask) return false;
  if (sel->value & ARCH_PERFMON_EVENTSEL_INT) pmu_model_raise_pmi();
  return true;
}

// ---- the boot row "pmu_model=amd17h" ----

namespace {

constexpr u32 IBS_FETCH_CTL = 0xC0011030, IBS_OP_CTL = 0xC0011033;
bool ibs_entry_nmi;  // the extended APIC entry of IBS: unmasked for NMI delivery

int model_eilvt(u8 offset, u8, u8 msg_type, u8 mask) {
  if (offset != 1) return -EINVAL;
  // Recomputed on each accepted call, so a later masked setup stops the IBS NMIs.
  ibs_entry_nmi = msg_type == IBS_EILVT_MSG_NMI && !mask;
  return 0;
}

// Free-running uncore counter: advances while its select is enabled.
void count_free(u32 select, u64 delta) {
  struct pmu_model_msr *sel = pmu_model_msr_find(select);
  struct pmu_model_msr *ctr = pmu_model_msr_find(select + 1);
  if (sel && ctr && (sel->value & ARCH_PERFMON_EVENTSEL_ENABLE)) ctr->value = (ctr->value + delta) & ctr->write_mask;
}

// An enabled IBS unit tags one instruction a tick: the valid bit, and the
// NMI through the extended entry.
bool ibs_tag(u32 ctl, u64 enable, u64 valid) {
  struct pmu_model_msr *m = pmu_model_msr_find(ctl);
  // While the valid bit is still set, the unit tags nothing more and asks for no further NMI.
  if (!m || !(m->value & enable) || (m->value & valid)) return false;
  m->value |= valid;
  // The fetch unit's current count (bits 31-16) has reached its maximum.
  if (ctl == IBS_FETCH_CTL) m->value = (m->value & ~0xFFFF0000ull) | ((m->value & 0xFFFF) << 16);
  return true;
}

}  // namespace

bool pmu_model_amd_setup(const char *name) {
  if (strcmp(name, "amd17h")) return false;
  pmu_model_amd_reset(0x17, PMU_MODEL_AMD_PERFCTR_CORE | PMU_MODEL_AMD_PERFCTR_NB | PMU_MODEL_AMD_PERFCTR_LLC |
                                PMU_MODEL_AMD_TOPOEXT | PMU_MODEL_AMD_IBS);
  u32 a, b, c, d;
  cpuid_count(1, 0, &a, &b, &c, &d);
  // Follows the reset, which sets this leaf with all feature words zero.
  pmu_model_set_cpuid(1, 0, (0xfu << 8) | (8u << 20) | 0x10, b, c, d);  // family 17h, the real features
  pmu_model_set_cpuid(0x8000001b, 0, 0x1f, 0, 0, 0);                     // fetch and op sampling, op counts
  for (u32 msr = 0xC0011030; msr <= 0xC001103D; msr++) pmu_model_msr_add(msr, 0);
  pmu_model_set(0xC0011034, 0x08048000);  // the tagged op's address
  pmu_model_set(0xC0011031, 0x08048000);  // the tagged fetch's address
  pmu_model_set(0xC001103A, 0x101);       // interrupt offset 1, valid
  ibs_eilvt_setup = model_eilvt;
  // Installed once the MSRs and CPUID leaves are filled in.
  x86_pmu_hw = &pmu_model_amd_ops;
  return true;
}

void pmu_model_amd_tick(u64 step) {
  for (int i = 0; i < pmu_model_regs.generic_counters; i++) pmu_model_amd_count(i, step);
  for (u32 i = 0; i < 4; i++) count_free(0xC0010240u + 2 * i, step);
  for (u32 i = 0; i < 6; i++) count_free(0xC0010230u + 2 * i, step);
  bool tagged = ibs_tag(IBS_FETCH_CTL, 1ull << 48, 1ull << 49);
  tagged |= ibs_tag(IBS_OP_CTL, 1ull << 17, 1ull << 18);
  // Vector 2 is the NMI; one is sent even when both units tagged in this tick.
  if (tagged && ibs_entry_nmi) apic_send_self_ipi(2);
}
