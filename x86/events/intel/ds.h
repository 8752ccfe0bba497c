// The Intel debug store and PEBS: what the Intel core driver calls.
#pragma once

#include "nolvo/x86/pmu.h"

// The debug-store area as the processor reads it (all fields 64-bit).
struct debug_store {
  u64 bts_buffer_base;
  u64 bts_index;
  u64 bts_absolute_maximum;
  u64 bts_interrupt_threshold;
  u64 pebs_buffer_base;
  u64 pebs_index;
  u64 pebs_absolute_maximum;
  u64 pebs_interrupt_threshold;
  u64 pebs_event_reset[12];  // 0-7 general-purpose counters, 8-11 fixed counters 0-3
};
static_assert(__builtin_offsetof(debug_store, pebs_buffer_base) == 32);
static_assert(__builtin_offsetof(debug_store, pebs_event_reset) == 64);
static_assert(sizeof(debug_store) == 160);

// PEBS record formats 0-3 (the fixed layouts).
struct pebs_record_core {
  u64 flags, ip;
  u64 ax, bx, cx, dx, si, di, bp, sp;
  u64 r8, r9, r10, r11, r12, r13, r14, r15;
};
struct pebs_record_nhm {
  struct pebs_record_core core;
  u64 status, dla, dse, lat;
};
struct pebs_record_hsw {
  struct pebs_record_nhm nhm;
  u64 real_ip, tsx_tuning;
};
struct pebs_record_skl {
  struct pebs_record_hsw hsw;
  u64 tsc;
};
static_assert(sizeof(pebs_record_core) == 0x90);
static_assert(sizeof(pebs_record_nhm) == 0xB0);
static_assert(sizeof(pebs_record_hsw) == 0xC0);
static_assert(sizeof(pebs_record_skl) == 0xC8);

// Format 4 (adaptive) groups.
struct pebs_basic {
  u64 format_size;  // bits 47-0 group flags, 63-48 record size
  u64 ip;
  u64 applicable_counters;
  u64 tsc;
};
struct pebs_meminfo {
  u64 address, aux, latency, tsx_tuning;
};
struct pebs_gprs {
  u64 flags, ip, ax, cx, dx, bx, sp, bp, si, di;
  u64 r8, r9, r10, r11, r12, r13, r14, r15;
};
// The XMM group: XMM0-15, each as its low and high 64-bit halves.
struct pebs_xmm {
  u64 xmm[16 * 2];
};
// One entry of the branch-record group (the branch-record MSR triple).
struct pebs_lbr_entry {
  u64 from, to, info;
};
static_assert(sizeof(pebs_basic) == 32 && sizeof(pebs_meminfo) == 32 && sizeof(pebs_gprs) == 144);
static_assert(sizeof(pebs_xmm) == 256 && sizeof(pebs_lbr_entry) == 24);

// Data-configuration (MSR 0x3F2) group bits.
enum : u64 { PEBS_DATACFG_MEMINFO = 0x1, PEBS_DATACFG_GP = 0x2, PEBS_DATACFG_XMMS = 0x4, PEBS_DATACFG_LBRS = 0x8 };
enum : int { PEBS_DATACFG_LBR_SHIFT = 24 };

// This CPU's debug store (in the page the CPU entry area maps).
struct debug_store *intel_debug_store(void);

// Boot set-up (from the Intel selection, after perf_capabilities is read).
void intel_ds_init(void);
// Per-CPU set-up and teardown of MSR 0x600 (Intel hot-plug hooks).
void init_debug_store_on_cpu(int cpu);
void fini_debug_store_on_cpu(int cpu);

// PEBS operations of the Intel core driver.
void intel_pmu_pebs_add(struct perf_event *event);
void intel_pmu_pebs_del(struct perf_event *event);
void intel_pmu_pebs_enable(struct perf_event *event);
void intel_pmu_pebs_disable(struct perf_event *event);
void intel_pmu_pebs_enable_all(void);
void intel_pmu_pebs_disable_all(void);
void intel_pmu_pebs_sched_task(struct perf_ctx *ctx, bool in);
// The PEBS constraint of a precise event: null for a non-precise event and
// (with all events PEBS-capable) for an unlisted one; else a table entry or
// the empty constraint.
const struct counter_constraint *intel_pebs_constraints(struct perf_event *event);
// The count of an automatic-reload event, brought up to date by a flush.
void intel_pmu_auto_reload_read(struct perf_event *event);
// The data-source table (perf memory-data-source encoding by DSE bits 3-0).
struct pebs_dse_table {
  u64 entry[16];
};
extern struct pebs_dse_table pebs_data_source;
// The table of a processor class, set by the model selection: the base
// table with Nehalem's and Westmere's entries 5-7 or the Skylake class's
// entries 8, 9, 11, 12 and 13 (12 and 13 for persistent memory when `pmem`).
enum class pebs_dse_class { base, nehalem, skylake };
void intel_pebs_data_source_init(pebs_dse_class cls, bool pmem);
// The data source of a record's DSE for an event.
u64 intel_pebs_data_source(struct perf_event *event, u64 dse);
// The models' substitutes of the unhalted-cycles event (pebs_substitute):
// Core2 and Atom, SandyBridge, IvyBridge to Broadwell, Skylake.
void intel_pebs_substitute_core2(struct perf_event *event);
void intel_pebs_substitute_snb(struct perf_event *event);
void intel_pebs_substitute_ivb(struct perf_event *event);
void intel_pebs_substitute_skl(struct perf_event *event);
