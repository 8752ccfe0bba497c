// The boot word "pmu_model_pebs=1" of the test build (after "pmu_model="):
// the register model's processor gains the debug store, BTS and PEBS with
// record format 0; an overflowing counter whose PEBS enable bit is set
// writes a record at the PEBS index of the area MSR 0x600 names instead of
// interrupting, reloads from the area's reset value, and raises the PEBS
// buffer interrupt (status bit 62) once the index reaches the threshold.
// The tests choose other formats (pmu_model_pebs_on): the fixed layouts
// 1-3 and adaptive records whose groups MSR 0x3F2 selects.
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
#include "pmu_model_pebs.h"

namespace {

constexpr u32 MSR_DS_AREA = 0x600;
constexpr u64 STATUS_PEBS_OVF = 1ull << 62;

constexpr u32 MSR_PEBS_DATA_CFG = 0x3F2;

// The size of the next record: the format's, or the adaptive groups'.
u64 record_size(u64 cfg) {
  switch (pmu_model_pebs.format) {
    case 0: return sizeof(pebs_record_core);
    case 1: return sizeof(pebs_record_nhm);
    case 2: return sizeof(pebs_record_hsw);
    case 3: return sizeof(pebs_record_skl);
  }
  u64 size = sizeof(pebs_basic);
  if (cfg & PEBS_DATACFG_MEMINFO) size += sizeof(pebs_meminfo);
  if (cfg & PEBS_DATACFG_GP) size += sizeof(pebs_gprs);
  if (cfg & PEBS_DATACFG_XMMS) size += sizeof(pebs_xmm);
  if (cfg & PEBS_DATACFG_LBRS) size += sizeof(pebs_lbr_entry) * (((cfg >> PEBS_DATACFG_LBR_SHIFT) & 0x1f) + 1);
  return size;
}

void write_adaptive(u8 *p, int idx, u64 cfg, u64 size, const struct saved_regs *regs) {
  const pmu_model_pebs_data &d = pmu_model_pebs;
  pebs_basic *b = (pebs_basic *)p;
  b->format_size = (cfg & 0xFFFFFFFFFFFFull) | (size << 48);
  b->ip = regs ? regs->ip : 0;
  b->applicable_counters = 1ull << idx;
  b->tsc = d.tsc;
  u8 *next = p + sizeof(*b);
  if (cfg & PEBS_DATACFG_MEMINFO) {
    *(pebs_meminfo *)next = {d.dla, d.dse, d.latency, d.tsx};
    next += sizeof(pebs_meminfo);
  }
  if (cfg & PEBS_DATACFG_GP) {
    pebs_gprs *g = (pebs_gprs *)next;
    if (regs) {
      g->flags = regs->flags, g->ip = regs->ip;
      g->ax = regs->ax, g->cx = regs->cx, g->dx = regs->dx, g->bx = regs->bx;
      g->sp = regs->sp, g->bp = regs->bp, g->si = regs->si, g->di = regs->di;
    }
    next += sizeof(pebs_gprs);
  }
  if (cfg & PEBS_DATACFG_XMMS) {
    memcpy(next, d.xmm, sizeof(pebs_xmm));
    next += sizeof(pebs_xmm);
  }
  if (cfg & PEBS_DATACFG_LBRS) {
    u64 n = ((cfg >> PEBS_DATACFG_LBR_SHIFT) & 0x1f) + 1;
    for (u64 i = 0; i < n; i++) ((pebs_lbr_entry *)next)[i] = {d.lbr[i][0], d.lbr[i][1], d.lbr[i][2]};
  }
}

void write_fixed(u8 *p, int idx, const struct saved_regs *regs) {
  const pmu_model_pebs_data &d = pmu_model_pebs;
  pebs_record_skl *r = (pebs_record_skl *)p;
  pebs_record_core *c = &r->hsw.nhm.core;
  if (regs) {
    c->ip = regs->ip;
    c->flags = regs->flags;
    c->ax = regs->ax, c->bx = regs->bx, c->cx = regs->cx, c->dx = regs->dx;
    c->si = regs->si, c->di = regs->di, c->bp = regs->bp, c->sp = regs->sp;
  }
  if (d.format >= 1) {
    r->hsw.nhm.status = 1ull << idx;
    r->hsw.nhm.dla = d.dla, r->hsw.nhm.dse = d.dse, r->hsw.nhm.lat = d.latency;
  }
  if (d.format >= 2) {
    r->hsw.real_ip = c->ip;
    r->hsw.tsx_tuning = d.tsx;
  }
  if (d.format >= 3) r->tsc = d.tsc;
}

bool pebs_overflow(int idx) {
  if (!(pmu_model_read(MSR_PEBS_ENABLE) & (1ull << idx))) return false;
  struct debug_store *ds = (struct debug_store *)(unsigned long)pmu_model_read(MSR_DS_AREA);
  if (!ds || !ds->pebs_buffer_base) return false;
  u64 cfg = pmu_model_read(MSR_PEBS_DATA_CFG);
  u64 size = record_size(cfg);
  if (ds->pebs_index + size <= ds->pebs_absolute_maximum) {
    u8 *p = (u8 *)(unsigned long)ds->pebs_index;
    memset(p, 0, size);
    const struct saved_regs *regs = pmu_model_pebs.regs ? pmu_model_pebs.regs : get_irq_regs();
    if (pmu_model_pebs.format >= 4) write_adaptive(p, idx, cfg, size, regs);
    else write_fixed(p, idx, regs);
    ds->pebs_index += size;
  }
  u64 reset = idx < 8 ? ds->pebs_event_reset[idx] : 0;
  if (reset) pmu_model_set(pmu_model_regs.counter_base + (u32)idx, reset);
  if (ds->pebs_index >= ds->pebs_interrupt_threshold) {
    struct pmu_model_msr *status = pmu_model_msr_find(MSR_CORE_PERF_GLOBAL_STATUS);
    if (status) status->value |= STATUS_PEBS_OVF;
    pmu_model_raise_pmi();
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
  pmu_model_pebs_on(0);
  return 0;
}
early_param("pmu_model_pebs", pmu_model_pebs_setup);

}  // namespace

struct pmu_model_pebs_data pmu_model_pebs;

void pmu_model_pebs_on(int format) {
  pmu_model_pebs = {};
  pmu_model_pebs.format = format;
  if (!pmu_model_msr_find(MSR_DS_AREA)) pmu_model_msr_add(MSR_DS_AREA, 0);
  if (format >= 4 && !pmu_model_msr_find(MSR_PEBS_DATA_CFG)) pmu_model_msr_add(MSR_PEBS_DATA_CFG, 0);
  pmu_model_overflow_hook = pebs_overflow;
}

void pmu_model_pebs_off(void) {
  if (pmu_model_overflow_hook == pebs_overflow) pmu_model_overflow_hook = nullptr;
  pmu_model_pebs = {};
}
