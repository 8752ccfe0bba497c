// The test build's register model of a performance-monitoring unit.
#include "nolvo/errno.h"
#include "nolvo/string.h"
#include "nolvo/x86/apic.h"
#include "nolvo/x86/hw_irq.h"
#include "nolvo/x86/processor.h"
#include "pmu_model.h"

// Serves CPUID, MSR, RDPMC and LVTPC accesses from one global register table, so a test can script
// what PMU code sees. The ops table routes that code here, while tests prepare and inspect the
// same state directly. A test resets the model first, then adjusts registers and advances
// counters. An overflow travels from the counter to the global status and on to a self-sent NMI.
struct pmu_model pmu_model_regs;

namespace {

void model_cpuid(u32 leaf, u32 sub, u32 regs[4]) {
  for (int i = 0; i < pmu_model_regs.nr_cpuid; i++) {
    const struct pmu_model_cpuid *c = &pmu_model_regs.cpuid[i];
    if (c->leaf == leaf && c->sub == sub) {
      memcpy(regs, c->regs, sizeof(c->regs));
      return;
    }
  }
  // Leaves the test did not set fall through to cpuid_count.
  cpuid_count(leaf, sub, &regs[0], &regs[1], &regs[2], &regs[3]);
}

int model_rdmsr(u32 msr, u64 *value) {
  struct pmu_model_msr *m = pmu_model_msr_find(msr);
  if (!m || (m->faults & PMU_MODEL_FAULT_READ)) return -EIO;
  *value = m->value;
  return 0;
}

int model_wrmsr(u32 msr, u64 value) {
  struct pmu_model_msr *m = pmu_model_msr_find(msr);
  if (!m || (m->faults & PMU_MODEL_FAULT_WRITE)) return -EIO;
  // Bits outside the mask are dropped without an error.
  m->value = value & m->write_mask;
  // The overflow acknowledge clears status bits.
  if (msr == MSR_CORE_PERF_GLOBAL_OVF_CTRL) {
    struct pmu_model_msr *status = pmu_model_msr_find(MSR_CORE_PERF_GLOBAL_STATUS);
    // Uses the raw value written: status 0x3 acknowledged with 0x1 becomes 0x2.
    if (status) status->value &= ~value;
    m->value = 0;
  }
  return 0;
}

int model_rdpmc(u32 number, u64 *value) {
  pmu_model_regs.rdpmc_calls++;
  u32 msr = (number & X86_RDPMC_FIXED) ? MSR_ARCH_PERFMON_FIXED_CTR0 + (number & 0xFFFF)
                                       : pmu_model_regs.counter_base + number;
  // Going through model_rdmsr means a read fault on the counter's MSR fails RDPMC too.
  return model_rdmsr(msr, value);
}

void model_lvtpc_write(u32 value) { pmu_model_regs.lvtpc = value; }

u32 model_lvtpc_read(void) { return pmu_model_regs.lvtpc; }

}  // namespace

const struct x86_pmu_hw_ops pmu_model_ops = {
    "model", model_cpuid, model_rdmsr, model_wrmsr, model_rdpmc, model_lvtpc_write, model_lvtpc_read,
};

struct pmu_model_msr *pmu_model_msr_find(u32 msr) {
  for (int i = 0; i < pmu_model_regs.nr_msrs; i++)
    if (pmu_model_regs.msrs[i].msr == msr) return &pmu_model_regs.msrs[i];
  return nullptr;
}

struct pmu_model_msr *pmu_model_msr_add(u32 msr, u64 value) {
  struct pmu_model_msr *m = pmu_model_msr_find(msr);
  if (!m) {
    if (pmu_model_regs.nr_msrs >= PMU_MODEL_MSRS) return nullptr;
    m = &pmu_model_regs.msrs[pmu_model_regs.nr_msrs++];
    m->msr = msr;
    m->write_mask = ~0ull;
    m->faults = 0;
  }
  // An existing register gets only a new value; its write mask and faults stay.
  m->value = value;
  return m;
}

u64 pmu_model_read(u32 msr) {
  struct pmu_model_msr *m = pmu_model_msr_find(msr);
  return m ? m->value : 0;
}

// Bypasses the write mask, the faults and the acknowledge side effect of model_wrmsr.
void pmu_model_set(u32 msr, u64 value) { pmu_model_msr_add(msr, value); }

void pmu_model_set_cpuid(u32 leaf, u32 sub, u32 a, u32 b, u32 c, u32 d) {
  struct pmu_model *p = &pmu_model_regs;
  int i;
  for (i = 0; i < p->nr_cpuid; i++)
    if (p->cpuid[i].leaf == leaf && p->cpuid[i].sub == sub) break;
  if (i == p->nr_cpuid) {
    if (p->nr_cpuid >= PMU_MODEL_CPUIDS) return;
    p->nr_cpuid++;
  }
  p->cpuid[i] = {leaf, sub, {a, b, c, d}};
}

void pmu_model_reset(int gp, int fixed, int bits) {
  // Also drops earlier faults and CPUID leaves, but not pmu_model_overflow_hook, which lives
  // outside the struct.
  memset(&pmu_model_regs, 0, sizeof(pmu_model_regs));
  struct pmu_model *p = &pmu_model_regs;
  p->generic_counters = gp;
  p->fixed_counters = fixed;
  p->counter_bits = bits;
  p->select_base = MSR_ARCH_PERFMON_EVENTSEL0;
  p->counter_base = MSR_ARCH_PERFMON_PERFCTR0;
  p->lvtpc = APIC_LVTPC_MASKED;
  // Shifting a 64-bit value by 64 is undefined, hence the separate case. For 48 bits this gives
  // 0xFFFFFFFFFFFF.
  u64 width = bits >= 64 ? ~0ull : (1ull << bits) - 1;
  for (int i = 0; i < gp; i++) {
    pmu_model_msr_add(p->select_base + (u32)i, 0)->write_mask = 0xFFFFFFFFull;
    pmu_model_msr_add(p->counter_base + (u32)i, 0)->write_mask = width;
  }
  if (fixed) {
    for (int i = 0; i < fixed; i++) pmu_model_msr_add(MSR_ARCH_PERFMON_FIXED_CTR0 + (u32)i, 0)->write_mask = width;
    pmu_model_msr_add(MSR_ARCH_PERFMON_FIXED_CTR_CTRL, 0);
    pmu_model_msr_add(MSR_CORE_PERF_GLOBAL_CTRL, 0);
    pmu_model_msr_add(MSR_CORE_PERF_GLOBAL_STATUS, 0);
    pmu_model_msr_add(MSR_CORE_PERF_GLOBAL_OVF_CTRL, 0);
  }
}

bool (*pmu_model_overflow_hook)(int idx);

void pmu_model_raise_pmi(void) {
  struct pmu_model *p = &pmu_model_regs;
  if ((p->lvtpc & APIC_LVTPC_MASKED) || (p->lvtpc & 0x700) != APIC_LVTPC_DM_NMI) return;
  // Masking comes before sending, so an unmask done by the NMI handler is not overwritten. Further
  // overflows send nothing until LVTPC is rewritten.
  p->lvtpc |= APIC_LVTPC_MASKED;
  p->nmis_sent++;
  apic_send_self_ipi(2);
}

bool pmu_model_count(int idx, u64 delta) {
  struct pmu_model *p = &pmu_model_regs;
  struct pmu_model_msr *sel = pmu_model_msr_find(p->select_base + (u32)idx);
  struct pmu_model_msr *ctr = pmu_model_msr_find(p->counter_base + (u32)idx);
  if (!sel || !ctr || !(sel->value & ARCH_PERFMON_EVENTSEL_ENABLE)) return false;
  u64 width = ctr->write_mask;
  u64 before = ctr->value;
  ctr->value = (before + delta) & width;
  // With width 0xFF, 0xFE plus 3 is 0x101: 0x01 is stored and it overflows. Reaching exactly 0xFF
  // does not.
  bool overflow = before + delta > width;
  if (!overflow) return false;
  // The counter has already wrapped here. A hook returning true suppresses both the status bit and
  // the NMI.
  if (pmu_model_overflow_hook && pmu_model_overflow_hook(idx)) return true;
  struct pmu_model_msr *status = pmu_model_msr_find(MSR_CORE_PERF_GLOBAL_STATUS);
  // Set before the interrupt so the handler can see which counter overflowed. Without fixed
  // counters, reset adds no status register, yet the NMI can still be sent.
  if (status) status->value |= 1ull << idx;
  if (sel->value & ARCH_PERFMON_EVENTSEL_INT) pmu_model_raise_pmi();
  return true;
}
