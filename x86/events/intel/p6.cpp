// The P6-family core PMU (family 6 before the architectural counters): two
// 32-bit counters whose selects share one enable, bit 22 of the first
// select.  A single counter cannot be switched off; it is given an event
// that counts nothing instead.
#include "intel_core.h"

#include "../pmu_internal.h"
#include "nolvo/errno.h"
#include "nolvo/printk.h"
#include "nolvo/string.h"

namespace {

// The event that counts nothing: a single counter's "off".
constexpr u64 P6_NOP_EVENT = 0x2E;

const u64 p6_events[8] = {
    0x0079,  // cycles
    0x00C0,  // instructions
    0x0F2E,  // cache references
    0x012E,  // cache misses
    0x00C4,  // branch instructions
    0x00C5,  // branch misses
    0x0062,  // bus cycles
    0x00A2,  // front-end stalls (resource stalls)
};

u64 p6_event_config(int id) { return p6_events[id]; }

counter_constraint p6_constraints[] = {
    EVENT_CONSTRAINT(0xC1, 0x1),  // floating-point operations
    EVENT_CONSTRAINT(0x10, 0x1),  // floating-point computations
    EVENT_CONSTRAINT(0x11, 0x2),  // floating-point assists
    EVENT_CONSTRAINT(0x12, 0x2),  // multiplications
    EVENT_CONSTRAINT(0x13, 0x2),  // divisions
    EVENT_CONSTRAINT(0x14, 0x1),  // cycles the divider is busy
    EVENT_CONSTRAINT_END,
};

constexpr u64 X = ~0ull;
#define OPS(ra, rm, wa, wm, pa, pm) {{ra, rm}, {wa, wm}, {pa, pm}}

const cache_table p6_cache = {{
    OPS(0x43, 0x45, 0, 0xF29, 0, 0),  // L1D
    OPS(0x80, 0xF28, X, X, 0, 0),     // L1I
    OPS(0, 0, 0, 0x25, 0, 0),         // LL
    OPS(0x43, 0, 0, 0, 0, 0),         // DTLB
    OPS(0x80, 0x85, X, X, X, X),      // ITLB
    OPS(0xC4, 0xC5, X, X, X, X),      // BPU
    OPS(0, 0, 0, 0, 0, 0),            // NODE
}};
cache_table p6_cache_copy;

void p6_pmu_disable_all(void) {
  u64 val = x86_pmu_rdmsr(MSR_ARCH_PERFMON_EVENTSEL0);
  x86_pmu_wrmsr(MSR_ARCH_PERFMON_EVENTSEL0, val & ~ARCH_PERFMON_EVENTSEL_ENABLE);
}

void p6_pmu_enable_all(int) {
  u64 val = x86_pmu_rdmsr(MSR_ARCH_PERFMON_EVENTSEL0);
  x86_pmu_wrmsr(MSR_ARCH_PERFMON_EVENTSEL0, val | ARCH_PERFMON_EVENTSEL_ENABLE);
}

// The first select's bit 22 enables both counters: a write to it while the
// PMU is on keeps the bit, or the other counter would stop too.
u64 keep_global_enable(u64 val) {
  if (x86_pmu_this_cpu()->is_enabled) val |= ARCH_PERFMON_EVENTSEL_ENABLE;
  return val;
}

void p6_pmu_enable_event(struct perf_event *event) {
  x86_pmu_wrmsr(event->x86.config_msr, keep_global_enable(event->x86.hw_config));
}

void p6_pmu_disable_event(struct perf_event *event) {
  x86_pmu_wrmsr(event->x86.config_msr, keep_global_enable(P6_NOP_EVENT));
}

void p6_rdpmc_erratum(void) {
  pr_warn("Userspace RDPMC support disabled due to a CPU erratum\n");
  x86_pmu_desc.rdpmc_unusable = 1;
  x86_pmu_desc.rdpmc_mode = 0;
}
struct x86_pmu_fixup p6_rdpmc_fixup = {nullptr, p6_rdpmc_erratum};

}  // namespace

int p6_pmu_init(void) {
  u32 r[4];
  x86_pmu_cpuid(1, 0, r);
  unsigned model = ((r[0] >> 4) & 0xf) | (((r[0] >> 16) & 0xf) << 4);
  unsigned stepping = r[0] & 0xf;
  switch (model) {
    case 1:
    case 3:
    case 5 ... 0x0B:
    case 0x0D:
      break;
    default:
      pr_cont("unsupported p6 CPU model %d ", (int)model);
      return -ENODEV;
  }

  memset(&x86_pmu_desc, 0, sizeof(x86_pmu_desc));
  x86_pmu_desc.name = "p6";
  x86_pmu_desc.version = 0;
  x86_pmu_desc.on_interrupt = x86_pmu_handle_irq;
  x86_pmu_desc.stop_all = p6_pmu_disable_all;
  x86_pmu_desc.start_all = p6_pmu_enable_all;
  x86_pmu_desc.start_one = p6_pmu_enable_event;
  x86_pmu_desc.stop_one = p6_pmu_disable_event;
  x86_pmu_desc.configure = x86_pmu_configure;
  x86_pmu_desc.schedule_events = x86_schedule_events;
  x86_pmu_desc.select_msr_base = MSR_ARCH_PERFMON_EVENTSEL0;
  x86_pmu_desc.counter_msr_base = MSR_ARCH_PERFMON_PERFCTR0;
  x86_pmu_desc.generic_event_config = p6_event_config;
  x86_pmu_desc.generic_event_count = 8;
  x86_pmu_desc.period_max = 0x7FFFFFFFull;
  x86_pmu_desc.has_apic = 1;
  x86_pmu_desc.generic_counters = 2;
  x86_pmu_desc.counter_bits = 32;
  x86_pmu_desc.counter_mask = 0xFFFFFFFFull;
  x86_pmu_desc.constraint_of = x86_get_event_constraints;
  x86_pmu_desc.constraints = p6_constraints;
  x86_pmu_desc.format_attributes = x86_intel_v1_format_attrs;
  x86_pmu_desc.events_show = x86_event_sysfs_show;
  memcpy(&p6_cache_copy, &p6_cache, sizeof(p6_cache_copy));
  x86_pmu_desc.cache_events = p6_cache_copy.ids;

  if (model == 1 && stepping < 9) {
    p6_rdpmc_fixup.next = nullptr;
    x86_pmu_desc.boot_fixups = &p6_rdpmc_fixup;
  }
  return 0;
}
