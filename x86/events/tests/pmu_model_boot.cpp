// The boot word "pmu_model=NAME" of the test build: the register model
// stands in for the PMU from the start of boot, as an Intel processor of
// that class with 4 general-purpose counters and 3 fixed counters of 48
// bits (a client class also with the client uncore), and counts: every
// tick each counter its global control enables advances, an overflow
// setting its status bit and sending the NMI, after the tick's branches
// went to the branch trace store and the last-branch records.
#include "nolvo/errno.h"
#include "nolvo/init.h"
#include "nolvo/setup.h"
#include "nolvo/string.h"
#include "nolvo/hrtimer.h"
#include "nolvo/timekeeping.h"
#include "nolvo/x86/apic.h"
#include "nolvo/x86/hw_irq.h"
#include "nolvo/x86/processor.h"
#include "pmu_model.h"
#include "pmu_model_p4.h"
#include "pmu_model_amd.h"
#include "pmu_model_branch.h"
#include "pmu_model_uncore.h"

namespace {

// A client class runs without the hypervisor bit and has the client
// uncore's boxes, whose enabled counters advance every tick too.
struct model_class {
  const char *name;
  u32 model;
  u32 version;
  bool client;
};

const model_class classes[] = {
    {"skylake", 0x55, 4, false}, {"haswell", 0x3c, 3, false}, {"nehalem", 0x1e, 3, false},
    {"icelake", 0x6a, 5, false}, {"core2", 0x17, 2, false},   {"skylake_client", 0x5e, 4, true},
};

bool model_on, model_amd;
u8 client_model;

// Events each tick adds to a counting counter.
constexpr u64 STEP = 200000;

// Fixed counter n: enabled by its global control bit and an OS or user
// bit in the fixed control; overflows like the general-purpose ones.
void count_fixed(int n) {
  u64 ctrl = pmu_model_read(MSR_ARCH_PERFMON_FIXED_CTR_CTRL) >> (4 * n);
  if (!(ctrl & 0x3)) return;
  struct pmu_model_msr *c = pmu_model_msr_find(MSR_ARCH_PERFMON_FIXED_CTR0 + (u32)n);
  if (!c) return;
  u64 before = c->value;
  c->value = (before + STEP) & c->write_mask;
  if (before + STEP <= c->write_mask) return;
  struct pmu_model_msr *status = pmu_model_msr_find(MSR_CORE_PERF_GLOBAL_STATUS);
  if (status) status->value |= 1ull << (32 + n);
  if (ctrl & 0x8) pmu_model_raise_pmi();
}

// The counters advance from a hard-interrupt timer: the branches of a
// tick are read from the frame the timer's interrupt saved, which only
// the interrupt itself sees.
constexpr s64 TICK_NS = 10000000;
struct hrtimer ticker;

enum hrtimer_restart tick(struct hrtimer *timer) {
  hrtimer_forward(timer, ktime_get(), TICK_NS);
  if (model_amd) {
    pmu_model_amd_tick(STEP);
    return HRT_RESTART;
  }
  // The branches come first: an overflow's interrupt reads their records.
  pmu_model_branch_tick();
  u64 global = pmu_model_read(MSR_CORE_PERF_GLOBAL_CTRL);
  for (int i = 0; i < pmu_model_regs.generic_counters; i++)
    if (global & (1ull << i)) pmu_model_count(i, STEP);
  for (int n = 0; n < pmu_model_regs.fixed_counters; n++)
    if (global & (1ull << (32 + n))) count_fixed(n);
  if (client_model) pmu_model_uncore_tick(client_model, STEP);
  return HRT_RESTART;
}

int __init pmu_model_setup(char *s) {
  if (!strcmp(s, "netburst")) return pmu_model_p4_boot();
  if (pmu_model_amd_setup(s)) {  // an AMD processor: boots under an AMD -cpu
    model_on = model_amd = true;
    return 0;
  }
  const model_class *c = nullptr;
  for (const model_class &k : classes)
    if (!strcmp(s, k.name)) c = &k;
  if (!c) return -EINVAL;
  pmu_model_reset(4, 3, 48);
  u32 a, b, cx, d;
  cpuid_count(0, 0, &a, &b, &cx, &d);
  pmu_model_set_cpuid(0, 0, a < 0xa ? 0xa : a, b, cx, d);
  cpuid_count(1, 0, &a, &b, &cx, &d);
  u32 fms = (6u << 8) | ((c->model & 0xf) << 4) | ((c->model >> 4) << 16) | 1;
  cx &= ~(1u << 15);  // no capability MSR
  if (c->client) cx &= ~(1u << 31);
  pmu_model_set_cpuid(1, 0, fms, b, cx, d);
  pmu_model_set_cpuid(7, 0, 0, 0, 0, 0);
  pmu_model_set_cpuid(0xa, 0, c->version | (4u << 8) | (48u << 16) | (7u << 24), 0, 0, 3u | (48u << 5));
  // The companion registers, the debug control and the PEBS enable.
  static const u32 extra[] = {0x1a6, 0x1a7, 0x3f6, 0x3f7, 0x1d9, 0x3f1};
  for (u32 msr : extra) pmu_model_msr_add(msr, 0);
  if (c->client) {
    pmu_model_set_cpuid(4, 0, 0, 0, 0, 0);  // one core: one cbox
    pmu_model_uncore_add((u8)c->model);
    client_model = (u8)c->model;
  }
  x86_pmu_hw = &pmu_model_ops;
  model_on = true;
  return 0;
}
early_param("pmu_model", pmu_model_setup);

int __init pmu_model_start(void) {
  if (!model_on) return 0;
  hrtimer_init(&ticker, CLOCK_MONOTONIC, HRT_REL | HRT_HARD);
  ticker.callback = tick;
  hrtimer_start(&ticker, TICK_NS, HRT_REL | HRT_PINNED | HRT_HARD);
  return 0;
}
late_initcall(pmu_model_start);

}  // namespace
