// The boot word "pmu_model_pebs=1" of the test build (after "pmu_model="):
// the register model's processor gains the debug store, BTS and PEBS with
// record format 0; an overflowing counter whose PEBS enable bit is set
// writes a record at the PEBS index of the area MSR 0x600 names instead of
// interrupting, reloads from the area's reset value, and raises the PEBS
// buffer interrupt (status bit 62) once the index reaches the threshold.
#include "../intel/ds.h"

#include "nolvo/errno.h"
#include "nolvo/init.h"
#include "nolvo/kstrtox.h"
#include "nolvo/string.h"
#include "nolvo/x86/apic.h"
#include "nolvo/x86/cpufeature.h"
#include "nolvo/x86/hw_irq.h"
#include "nolvo/x86/ptrace.h"
#include "pmu_model.h"

namespace {

constexpr u32 MSR_DS_AREA = 0x600;
constexpr u64 STATUS_PEBS_OVF = 1ull << 62;

bool pebs_overflow(int idx) {
  if (!(pmu_model_read(MSR_PEBS_ENABLE) & (1ull << idx))) return false;
  struct debug_store *ds = (struct debug_store *)(unsigned long)pmu_model_read(MSR_DS_AREA);
  if (!ds || !ds->pebs_buffer_base) return false;
  if (ds->pebs_index + sizeof(pebs_record_core) <= ds->pebs_absolute_maximum) {
    pebs_record_core *r = (pebs_record_core *)(unsigned long)ds->pebs_index;
    memset(r, 0, sizeof(*r));
    struct saved_regs *regs = get_irq_regs();
    if (regs) {
      r->ip = regs->ip;
      r->flags = regs->flags;
      r->ax = regs->ax, r->bx = regs->bx, r->cx = regs->cx, r->dx = regs->dx;
      r->si = regs->si, r->di = regs->di, r->bp = regs->bp, r->sp = regs->sp;
    }
    ds->pebs_index += sizeof(*r);
  }
  u64 reset = idx < 8 ? ds->pebs_event_reset[idx] : 0;
  if (reset) pmu_model_set(pmu_model_regs.counter_base + (u32)idx, reset);
  if (ds->pebs_index >= ds->pebs_interrupt_threshold) {
    struct pmu_model_msr *status = pmu_model_msr_find(MSR_CORE_PERF_GLOBAL_STATUS);
    if (status) status->value |= STATUS_PEBS_OVF;
    struct pmu_model *p = &pmu_model_regs;
    if (!(p->lvtpc & APIC_LVTPC_MASKED) && (p->lvtpc & 0x700) == APIC_LVTPC_DM_NMI) {
      p->lvtpc |= APIC_LVTPC_MASKED;
      p->nmis_sent++;
      apic_send_self_ipi(2);
    }
  }
  return true;
}

int __init pmu_model_pebs_setup(char *s) {
  unsigned int on = 0;
  if (kstrtouint(s, 0, &on) || x86_pmu_hw != &pmu_model_ops) return -EINVAL;
  if (!on) return 0;
  setup_force_cpu_cap(X86_FEATURE_DTES64);
  setup_force_cpu_cap(X86_FEATURE_BTS);
  setup_force_cpu_cap(X86_FEATURE_PEBS);
  pmu_model_msr_add(MSR_DS_AREA, 0);
  pmu_model_overflow_hook = pebs_overflow;
  return 0;
}
early_param("pmu_model_pebs", pmu_model_pebs_setup);

}  // namespace
