// Intel Processor Trace ("intel_pt"): the capabilities of CPUID leaf 14H,
// the hypervisor's switch and what the Intel interrupt handler and the
// crash shutdown call.
#pragma once

#include "nolvo/types.h"

struct perf_event;

// Capability ids, in the order of the "caps" directory.
enum pt_capabilities : int {
  PT_CAP_max_subleaf = 0,
  PT_CAP_cr3_filtering,
  PT_CAP_psb_cyc,
  PT_CAP_ip_filtering,
  PT_CAP_mtc,
  PT_CAP_ptwrite,
  PT_CAP_power_event_trace,
  PT_CAP_topa_output,
  PT_CAP_topa_multiple_entries,
  PT_CAP_single_range_output,
  PT_CAP_output_subsys,
  PT_CAP_payloads_lip,
  PT_CAP_num_address_ranges,
  PT_CAP_mtc_periods,
  PT_CAP_cycle_thresholds,
  PT_CAP_psb_periods,
  PT_CAP_NR,
};
// The eight capability words: subleaf 0 EAX-EDX, subleaf 1 EAX-EDX.
constexpr int PT_CPUID_REGS_NUM = 8;

// The capability's value from the words read at boot, or from `words`.
u32 intel_pt_validate_hw_cap(enum pt_capabilities cap);
u32 intel_pt_validate_cap(const u32 *words, enum pt_capabilities cap);
// A hypervisor takes trace control (on) or gives it back.
void intel_pt_handle_vmx(int on);
// The trace buffer interrupt (global status bit 55).
void intel_pt_interrupt(void);
// Stops this CPU's trace event, its data kept (the crash shutdown).
void intel_pt_emergency_stop(void);
// Whether the event belongs to "intel_pt".
bool is_intel_pt_event(const struct perf_event *event);
