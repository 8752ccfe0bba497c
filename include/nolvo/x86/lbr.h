// Intel last-branch records: the per-model geometry and filter maps, the
// read routines per record format, the branch filter of an event and the
// software filter, call-stack data kept across context switches, and the
// architectural variant.
#pragma once

#include "nolvo/types.h"

struct perf_event;
struct perf_ctx;

constexpr int LBR_MAX_ENTRIES = 32;

// Entry flags.
enum : u32 { LBR_MISPRED = 0x1, LBR_PREDICTED = 0x2, LBR_IN_TX = 0x4, LBR_ABORT = 0x8 };

struct lbr_entry {
  u64 from, to;
  u32 flags;
  u16 cycles;
  u32 type;  // branch-type bits (the software classification), 0 unclassified
};

// The branch stack handed to samples.
struct lbr_stack {
  u64 nr;
  struct lbr_entry entries[LBR_MAX_ENTRIES];
};

// Branch-type bits of the software classification.
enum : u32 {
  X86_BR_USER = 0x1,
  X86_BR_KERNEL = 0x2,
  X86_BR_CALL = 0x4,
  X86_BR_RET = 0x8,
  X86_BR_SYSCALL = 0x10,
  X86_BR_SYSRET = 0x20,
  X86_BR_INT = 0x40,
  X86_BR_IRET = 0x80,
  X86_BR_JCC = 0x100,
  X86_BR_JMP = 0x200,
  X86_BR_IRQ = 0x400,
  X86_BR_IND_CALL = 0x800,
  X86_BR_ABORT = 0x1000,
  X86_BR_IN_TX = 0x2000,
  X86_BR_NO_TX = 0x4000,
  X86_BR_ZERO_CALL = 0x8000,
  X86_BR_CALL_STACK = 0x10000,
  X86_BR_IND_JMP = 0x20000,
  X86_BR_PLM = X86_BR_USER | X86_BR_KERNEL,
  X86_BR_ALL = 0x3fffc,
};

// Hardware filter bits (MSR 0x1C8; a set bit suppresses the kind).
enum : u64 {
  LBR_KERNEL = 0x1,
  LBR_USER = 0x2,
  LBR_JCC = 0x4,
  LBR_REL_CALL = 0x8,
  LBR_IND_CALL = 0x10,
  LBR_RETURN = 0x20,
  LBR_IND_JMP = 0x40,
  LBR_REL_JMP = 0x80,
  LBR_FAR = 0x100,
  LBR_CALL_STACK = 0x200,
};

// The LBR geometries of the model table.
enum class lbr_family { core2, atom, slm, nehalem, sandybridge, haswell, skylake, knl };

// Per-CPU LBR state.
struct intel_lbr_cpu {
  struct lbr_stack stack;
  int users;
  int sw_filter_users;
  int callstack_users;
  u64 sw_mask;  // branch-type bits kept by the software filter
  u64 hw_value; // the filter register value
  struct perf_ctx *task_ctx;
  u64 last_log_id;
  u64 arch_ctl;
};
struct intel_lbr_cpu *intel_lbr_this_cpu(void);

// The architectural-LBR state component (XSAVE component 15) as XSAVES
// writes it: control, depth, the last-event record, then the entries.
struct arch_lbr_entry {
  u64 from, to, info;
};
struct arch_lbr_state {
  u64 ctl, depth, ler_from, ler_to, ler_info;
  struct arch_lbr_entry entries[LBR_MAX_ENTRIES];
};
static_assert(sizeof(struct arch_lbr_state) == 40 + 24 * LBR_MAX_ENTRIES);
// A compacted XSAVES area that holds the LBR component alone: the legacy
// region and the header, then the component.
struct arch_lbr_xsave {
  u8 legacy[512];
  u64 xfeatures, xcomp_bv, reserved[6];
  struct arch_lbr_state lbr;
};
static_assert(__builtin_offsetof(struct arch_lbr_xsave, lbr) == 576);

// Per-task call-stack data (cache "x86_lbr"): the MSR copy, or with
// XSAVES the architectural-LBR state component.
struct alignas(64) x86_lbr_task_data {
  union {
    struct {
      u64 from[LBR_MAX_ENTRIES], to[LBR_MAX_ENTRIES], info[LBR_MAX_ENTRIES];
    } msr;
    struct arch_lbr_xsave xsave;
  } u;
  u64 tos;
  u64 log_id;  // the CPU's last-log id when saved; 0 invalid
  int users;
};

// The geometry, formats and map of a model family (boot selection).
void intel_pmu_lbr_init(lbr_family f);
// Architectural LBR from CPUID leaf 1CH; 0, or -19 without the leaf.
int intel_pmu_arch_lbr_init(void);
// A value to write into a FROM register, sign-extended as the record
// format keeps the address there (the boot probe's test value).
u64 intel_lbr_from_value(u64 v);

// The event's filter: 0, or -95 when a requested kind cannot be honoured.
int intel_pmu_setup_lbr_filter(struct perf_event *event);
// A branch-stack event of the Intel configure: the filter, then the
// branch-record facility (-16 while BTS or trace hold theirs), given back
// with the event's hardware when it is destroyed.
int intel_pmu_lbr_event_setup(struct perf_event *event);
// Users counting (from the PMU's add and delete).
void intel_pmu_lbr_add(struct perf_event *event);
void intel_pmu_lbr_del(struct perf_event *event);
void intel_pmu_lbr_enable_all(bool pmi);
void intel_pmu_lbr_disable_all(void);
// Fills the CPU's branch stack and applies the software filter.
void intel_pmu_lbr_read(void);
// Hands the CPU's branch stack to a sample.
struct perf_sample_info;
void intel_pmu_lbr_sample(struct perf_sample_info *info);
// Classifies a branch (software filter).
u32 intel_branch_type(u64 from, u64 to, bool abort);
// Call-stack save and restore around a context switch.
void intel_pmu_lbr_sched_task(struct perf_ctx *ctx, bool in);
void intel_pmu_lbr_swap_task_data(struct perf_ctx *prev, struct perf_ctx *next);

// The geometry for a hypervisor.
struct x86_pmu_lbr {
  unsigned int nr, from, to, info;
};
int x86_perf_get_lbr(struct x86_pmu_lbr *lbr);
