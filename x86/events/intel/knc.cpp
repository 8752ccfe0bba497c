// The Knights Corner coprocessor-core PMU (family 0x0B): two 40-bit
// counters with selects at 0x28 and counters at 0x20, a global control
// (0x2F), status (0x2D) and overflow acknowledge (0x2E) of their own.
#include "intel_core.h"

#include "../pmu_internal.h"
#include "nolvo/kernel.h"
#include "nolvo/printk.h"
#include "nolvo/string.h"
#include "nolvo/x86/hw_irq.h"

namespace {

// Drives a PMU with two 40-bit counters by filling the shared x86_pmu_desc with hooks, limits and
// tables. After knc_pmu_init, control arrives through those pointers: single events are switched
// through their own select register, both counters together through the low two bits of the global
// control. The interrupt hook stops both counters, acknowledges and services overflows until the
// status reads zero or a round limit is hit, then restarts counting if this CPU's state is marked
// enabled.
enum : u32 {
  MSR_KNC_PERFCTR0 = 0x20,
  MSR_KNC_EVNTSEL0 = 0x28,
  MSR_KNC_IA32_PERF_GLOBAL_STATUS = 0x2D,
  MSR_KNC_IA32_PERF_GLOBAL_OVF_CONTROL = 0x2E,
  MSR_KNC_IA32_PERF_GLOBAL_CTRL = 0x2F,
};

const u64 knc_events[6] = {
    0x002A,  // cycles
    0x0016,  // instructions
    0x0028,  // cache references
    0x0029,  // cache misses
    0x0012,  // branch instructions
    0x002B,  // branch misses
};

// The index is unchecked, so id must be 0 to 5, the range that generic_event_count = 6 announces.
u64 knc_event_config(int id) { return knc_events[id]; }

// Mask 0x1 confines each listed event code to counter 0. The end marker must stay last.
counter_constraint knc_constraints[] = {
    EVENT_CONSTRAINT(0xC3, 0x1), EVENT_CONSTRAINT(0xC4, 0x1), EVENT_CONSTRAINT(0xC8, 0x1),
    EVENT_CONSTRAINT(0xC9, 0x1), EVENT_CONSTRAINT(0xCA, 0x1), EVENT_CONSTRAINT(0xCB, 0x1),
    EVENT_CONSTRAINT(0xCC, 0x1), EVENT_CONSTRAINT(0xCE, 0x1), EVENT_CONSTRAINT(0xCF, 0x1),
    EVENT_CONSTRAINT(0xD7, 0x1), EVENT_CONSTRAINT(0xE3, 0x1), EVENT_CONSTRAINT(0xE6, 0x1),
    EVENT_CONSTRAINT(0xE7, 0x1), EVENT_CONSTRAINT(0xF1, 0x1), EVENT_CONSTRAINT(0xF2, 0x1),
    EVENT_CONSTRAINT(0xF6, 0x1), EVENT_CONSTRAINT(0xF7, 0x1), EVENT_CONSTRAINT(0xFC, 0x1),
    EVENT_CONSTRAINT(0xFD, 0x1), EVENT_CONSTRAINT(0xFE, 0x1), EVENT_CONSTRAINT(0xFF, 0x1),
    EVENT_CONSTRAINT_END,
};

constexpr u64 X = ~0ull;
#define OPS(ra, rm, wa, wm, pa, pm) {{ra, rm}, {wa, wm}, {pa, pm}}

// Event code 0 (data reads) is written with the interrupt-enable bit 20,
// which every event carries anyway, since 0 means not supported.
const cache_table knc_cache = {{
    OPS(0x100000, 0x03, 0x01, 0x04, 0x11, 0x1C),  // L1D
    OPS(0x0C, 0x0E, X, X, 0, 0),                 // L1I
    OPS(0, 0x10CB, 0x10CC, 0, 0x10FC, 0x10FE),   // LL
    OPS(0x100000, 0x02, 0x01, 0x02, 0, 0),       // DTLB
    OPS(0x0C, 0x0D, X, X, X, X),                 // ITLB
    OPS(0x12, 0x2B, X, X, X, X),                 // BPU
    OPS(0, 0, 0, 0, 0, 0),                       // NODE
}};
cache_table knc_cache_copy;

void knc_pmu_disable_all(void) {
  u64 val = x86_pmu_rdmsr(MSR_KNC_IA32_PERF_GLOBAL_CTRL);
  // Keeps the other control bits: 0x7 becomes 0x4.
  x86_pmu_wrmsr(MSR_KNC_IA32_PERF_GLOBAL_CTRL, val & ~0x3ull);
}

void knc_pmu_enable_all(int) {
  u64 val = x86_pmu_rdmsr(MSR_KNC_IA32_PERF_GLOBAL_CTRL);
  x86_pmu_wrmsr(MSR_KNC_IA32_PERF_GLOBAL_CTRL, val | 0x3ull);
}

void knc_pmu_enable_event(struct perf_event *event) {
  x86_pmu_wrmsr(event->x86.config_msr, event->x86.hw_config | ARCH_PERFMON_EVENTSEL_ENABLE);
}

void knc_pmu_disable_event(struct perf_event *event) {
  // Drops just the enable bit, so the select register keeps the rest of the event's configuration.
  x86_pmu_wrmsr(event->x86.config_msr, event->x86.hw_config & ~ARCH_PERFMON_EVENTSEL_ENABLE);
}

bool knc_stuck_warned;

int knc_pmu_handle_irq(struct saved_regs *regs) {
  struct x86_pmu_cpu_state *cpuc = x86_pmu_this_cpu();
  int handled = 0, loops = 0;
  knc_pmu_disable_all();
  u64 status = x86_pmu_rdmsr(MSR_KNC_IA32_PERF_GLOBAL_STATUS);
  if (!status) {
    knc_pmu_enable_all(0);
    return 0;
  }
  for (;;) {
    // Acknowledges exactly the bits just read, before servicing them, so bits that appear later
    // stay pending for the re-read that ends the round.
    x86_pmu_wrmsr(MSR_KNC_IA32_PERF_GLOBAL_OVF_CONTROL, status);
    // At most 100 rounds are serviced; the 101st acknowledges its bits and gives up, so a status
    // that never clears cannot hold the CPU here.
    if (++loops > 100) {
      if (!knc_stuck_warned) {
        knc_stuck_warned = true;
        WARN(1, "perf: irq loop stuck!\n");
      }
      x86_pmu_print_debug_registers();
      break;
    }
    irq_stat.apic_perf_irqs++;
    for (int bit = 0; bit < 64; bit++) {
      if (!(status & (1ull << bit))) continue;
      // Counted before the checks below: status 0x3 with only counter 0 active returns 2, though
      // one event is serviced.
      handled++;
      if (!(cpuc->counting_mask & (1ull << bit))) continue;
      struct perf_event *event = cpuc->event_on_counter[bit];
      if (!event) continue;
      x86_perf_event_update(event);
      if (!x86_perf_event_set_period(event)) continue;
      struct perf_sample_info info;
      perf_sample_init(&info, 0, event->period_last);
      if (perf_overflow_report(event, &info, regs)) x86_pmu_stop(event, 0);
    }
    status = x86_pmu_rdmsr(MSR_KNC_IA32_PERF_GLOBAL_STATUS);
    if (!status) break;
  }
  if (cpuc->is_enabled) knc_pmu_enable_all(0);
  return handled;
}

}  // namespace

int knc_pmu_init(void) {
  memset(&x86_pmu_desc, 0, sizeof(x86_pmu_desc));
  x86_pmu_desc.name = "knc";
  x86_pmu_desc.on_interrupt = knc_pmu_handle_irq;
  x86_pmu_desc.stop_all = knc_pmu_disable_all;
  x86_pmu_desc.start_all = knc_pmu_enable_all;
  x86_pmu_desc.start_one = knc_pmu_enable_event;
  x86_pmu_desc.stop_one = knc_pmu_disable_event;
  x86_pmu_desc.configure = x86_pmu_configure;
  x86_pmu_desc.schedule_events = x86_schedule_events;
  x86_pmu_desc.select_msr_base = MSR_KNC_EVNTSEL0;
  x86_pmu_desc.counter_msr_base = MSR_KNC_PERFCTR0;
  x86_pmu_desc.generic_event_config = knc_event_config;
  x86_pmu_desc.generic_event_count = 6;
  // Just under half the 40-bit range: a counter loaded with the negated maximum starts at 2^39 +
  // 1, so bit 39 is set until it overflows.
  x86_pmu_desc.period_max = (1ull << 39) - 1;
  x86_pmu_desc.has_apic = 1;
  x86_pmu_desc.generic_counters = 2;
  x86_pmu_desc.counter_bits = 40;
  x86_pmu_desc.counter_mask = (1ull << 40) - 1;
  x86_pmu_desc.constraint_of = x86_get_event_constraints;
  x86_pmu_desc.constraints = knc_constraints;
  x86_pmu_desc.format_attributes = x86_knc_format_attrs;
  // The descriptor gets the writable copy, which holds zeros, read as not supported, until this
  // line fills it.
  memcpy(&knc_cache_copy, &knc_cache, sizeof(knc_cache_copy));
  x86_pmu_desc.cache_events = knc_cache_copy.ids;
  return 0;
}
