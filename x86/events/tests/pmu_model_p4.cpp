// The register model's Netburst registers (see pmu_model_p4.h), and the
// boot word's Netburst whose enabled counters advance every tick.
#include "pmu_model_p4.h"

#include "nolvo/errno.h"
#include "nolvo/init.h"
#include "nolvo/jiffies.h"
#include "nolvo/string.h"
#include "nolvo/timer.h"
#include "nolvo/x86/apic.h"
#include "nolvo/x86/hw_irq.h"
#include "nolvo/x86/processor.h"
#include "pmu_model.h"

// Models Netburst counters in a plain structure rather than in the base model's MSR table. Reads
// and writes are routed by MSR number: addresses in the Netburst ranges reach this structure, and
// others go to the base model. The boot entry resets the state and installs the access table, and
// a late initcall then starts a timer that advances the enabled counters every jiffy.
struct pmu_model_p4 pmu_model_p4_regs;
bool pmu_model_p4_paused;
unsigned long pmu_model_p4_ticks;

namespace {

constexpr u64 WIDTH = (1ull << 40) - 1;
constexpr u64 CCCR_ENABLE = 1ull << 12, CCCR_OVF_PMI_T0 = 1ull << 26, CCCR_OVF = 1ull << 31;

// Indexes count from 0x3A0. The holes are 38, 39 and 46 to 63, that is 0x3C6, 0x3C7 and 0x3CE to
// 0x3DF.
bool escr_exists(u32 i) { return i <= 37 || (i >= 40 && i <= 45) || i == 64 || i == 65; }

// The model's register for an MSR of this file, or none.
u64 *p4_reg(u32 msr, u64 *mask) {
  // The mask matters only to writes: 40 bits for counters, 64 for 0x1A0 and 32 for the rest.
  struct pmu_model_p4 *p = &pmu_model_p4_regs;
  *mask = 0xFFFFFFFFull;
  if (msr >= 0x300 && msr < 0x312) {
    *mask = WIDTH;
    return &p->counter[msr - 0x300];
  }
  if (msr >= 0x360 && msr < 0x372) return &p->cccr[msr - 0x360];
  if (msr >= 0x3A0 && msr < 0x3A0 + 66) return escr_exists(msr - 0x3A0) ? &p->escr[msr - 0x3A0] : nullptr;
  if (msr == 0x1A0) {
    *mask = ~0ull;
    return &p->misc_enable;
  }
  if (msr == 0x3F1) return &p->pebs_enable;
  if (msr == 0x3F2) return &p->matrix_vert;
  return nullptr;
}

// Wider than what p4_reg can find: 0x372 to 0x39F and the ESCR holes are claimed here, so they
// fail with -EIO instead of reaching the base model.
bool p4_range(u32 msr) { return (msr >= 0x300 && msr < 0x312) || (msr >= 0x360 && msr < 0x3E2) || msr == 0x1A0 || msr == 0x3F1 || msr == 0x3F2; }

int p4_rdmsr(u32 msr, u64 *value) {
  if (!p4_range(msr)) return pmu_model_ops.rdmsr(msr, value);
  u64 mask;
  u64 *r = p4_reg(msr, &mask);
  if (!r) return -EIO;
  *value = *r;
  return 0;
}

int p4_wrmsr(u32 msr, u64 value) {
  if (!p4_range(msr)) return pmu_model_ops.wrmsr(msr, value);
  u64 mask;
  u64 *r = p4_reg(msr, &mask);
  if (!r) return -EIO;
  *r = value & mask;
  return 0;
}

int p4_rdpmc(u32 number, u64 *value) {
  pmu_model_regs.rdpmc_calls++;
  if (number >= 18) return -EIO;
  *value = pmu_model_p4_regs.counter[number];
  return 0;
}

void p4_cpuid(u32 leaf, u32 sub, u32 regs[4]) { pmu_model_ops.cpuid(leaf, sub, regs); }
void p4_lvtpc_write(u32 value) { pmu_model_ops.lvtpc_write(value); }
u32 p4_lvtpc_read(void) { return pmu_model_ops.lvtpc_read(); }

}  // namespace

// The entries are positional and must keep the order of the members of x86_pmu_hw_ops.
const struct x86_pmu_hw_ops pmu_model_p4_ops = {
    "model-p4", p4_cpuid, p4_rdmsr, p4_wrmsr, p4_rdpmc, p4_lvtpc_write, p4_lvtpc_read,
};

void pmu_model_p4_reset(u32 model, bool perf_avail) {
  pmu_model_reset(0, 0, 40);
  memset(&pmu_model_p4_regs, 0, sizeof(pmu_model_p4_regs));
  pmu_model_p4_regs.misc_enable = 0x1 | (perf_avail ? 0x80 : 0);
  u32 a, b, c, d;
  cpuid_count(0, 0, &a, &b, &c, &d);
  // A highest basic leaf of 2 hides the architectural performance monitoring leaf 0xA.
  pmu_model_set_cpuid(0, 0, 2, b, c, d);
  cpuid_count(1, 0, &a, &b, &c, &d);
  // Model 3 gives 0xF31. ECX loses bit 15 (the capability MSR) and bit 31 (the hypervisor bit).
  pmu_model_set_cpuid(1, 0, (0xFu << 8) | ((model & 0xF) << 4) | 1, b, c & ~((1u << 15) | (1u << 31)), d);
}

bool pmu_model_p4_count(int idx, u64 delta) {
  struct pmu_model_p4 *p = &pmu_model_p4_regs;
  if (idx < 0 || idx >= 18 || !(p->cccr[idx] & CCCR_ENABLE)) return false;
  u64 before = p->counter[idx];
  p->counter[idx] = (before + delta) & WIDTH;
  // The sum is compared before truncation, since the stored value no longer shows the carry.
  if (before + delta <= WIDTH) return false;
  // Set before the interrupt is raised, so the flag is already visible to its handler.
  p->cccr[idx] |= CCCR_OVF;
  if (p->cccr[idx] & CCCR_OVF_PMI_T0) pmu_model_raise_pmi();
  return true;
}

// ---- the boot word's Netburst ----

namespace {

bool boot_on;
struct wheel_timer ticker;
constexpr u64 STEP = 200000;

void tick(struct wheel_timer *) {
  if (!pmu_model_p4_paused) {
    for (int i = 0; i < 18; i++) pmu_model_p4_count(i, STEP);
    pmu_model_p4_ticks++;
  }
  // The timer fires once per arming, so a paused tick must rearm it too or counting would not
  // resume.
  mod_timer(&ticker, jiffies + 1);
}

int __init p4_model_start(void) {
  if (!boot_on) return 0;
  init_timer_key(&ticker, tick, 0, "pmu_model_p4", nullptr);
  mod_timer(&ticker, jiffies + 1);
  return 0;
}
late_initcall(p4_model_start);

}  // namespace

int pmu_model_p4_boot(void) {
  pmu_model_p4_reset(3, true);
  x86_pmu_hw = &pmu_model_p4_ops;
  // Only records the request; p4_model_start arms the timer later in boot.
  boot_on = true;
  return 0;
}
