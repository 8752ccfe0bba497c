// The x86 core PMU: the description record the model selection fills once
// at boot, counter constraints, the per-CPU counter state, and the access
// table through which every CPUID, MSR, RDPMC and APIC performance-entry
// access goes (the instructions; the test build points it at a register
// model).
#pragma once

#include "nolvo/atomic.h"
#include "nolvo/device.h"
#include "nolvo/types.h"
#include "nolvo/x86/pmu_event.h"

struct perf_event;
struct perf_ctx;
struct pmu;
struct saved_regs;
struct sysfs_attribute;
struct sysfs_attribute_group;
union fpu_image;

// ---- counter index space ----
enum : int {
  X86_PMC_IDX_MAX = 64,
  INTEL_PMC_MAX_GENERIC = 32,
  INTEL_PMC_MAX_FIXED = 4,
  INTEL_PMC_IDX_FIXED = 32,            // 32 + n: fixed counter n
  INTEL_PMC_IDX_FIXED_BTS = 47,        // the BTS pseudo-counter
  INTEL_PMC_IDX_METRIC_BASE = 48,      // 48-51: the top-down metrics (fixed counter 3)
  INTEL_PMC_IDX_METRIC_END = 51,
  INTEL_PMC_IDX_FIXED_VLBR = 58,       // the guest branch-record pseudo-counter
};
constexpr u64 INTEL_PMC_FIXED_MASK = 0xFull << INTEL_PMC_IDX_FIXED;

// ---- event-select bits ----
enum : u64 {
  ARCH_PERFMON_EVENTSEL_EVENT = 0xFFull,
  ARCH_PERFMON_EVENTSEL_UMASK = 0xFF00ull,
  ARCH_PERFMON_EVENTSEL_USR = 1ull << 16,
  ARCH_PERFMON_EVENTSEL_OS = 1ull << 17,
  ARCH_PERFMON_EVENTSEL_EDGE = 1ull << 18,
  ARCH_PERFMON_EVENTSEL_PIN_CONTROL = 1ull << 19,
  ARCH_PERFMON_EVENTSEL_INT = 1ull << 20,
  ARCH_PERFMON_EVENTSEL_ANY = 1ull << 21,
  ARCH_PERFMON_EVENTSEL_ENABLE = 1ull << 22,
  ARCH_PERFMON_EVENTSEL_INV = 1ull << 23,
  ARCH_PERFMON_EVENTSEL_CMASK = 0xFF000000ull,
  HSW_IN_TX = 1ull << 32,
  HSW_IN_TX_CHECKPOINTED = 1ull << 33,
  // What a raw event may take from user space through the generic configure.
  X86_RAW_EVENT_MASK = 0xFF84FFFFull,
  // Match masks of constraint tables.
  X86_CONSTRAINT_EVENT_MASK = 0xFFull,
  X86_CONSTRAINT_UEVENT_MASK = 0xFFFFull,
  X86_CONSTRAINT_FIXED_MASK = 0x3FF84FFFFull,
};

// ---- MSRs the core part uses ----
enum : u32 {
  MSR_ARCH_PERFMON_FIXED_CTR0 = 0x309,
  MSR_ARCH_PERFMON_FIXED_CTR_CTRL = 0x38D,
  MSR_CORE_PERF_GLOBAL_STATUS = 0x38E,
  MSR_CORE_PERF_GLOBAL_CTRL = 0x38F,
  MSR_CORE_PERF_GLOBAL_OVF_CTRL = 0x390,
  MSR_PERF_CAPABILITIES = 0x345,
  MSR_PEBS_ENABLE = 0x3F1,
  MSR_IA32_DEBUGCTL = 0x1D9,
  MSR_ARCH_PERFMON_EVENTSEL0 = 0x186,
  MSR_ARCH_PERFMON_PERFCTR0 = 0xC1,
  MSR_IA32_PMC0 = 0x4C1,
};
// RDPMC numbers: bit 30 selects the fixed counters.
constexpr u32 X86_RDPMC_FIXED = 0x40000000u;

// The local APIC performance-counter entry: NMI delivery, masked.
enum : u32 { APIC_LVTPC_DM_NMI = 0x400, APIC_LVTPC_MASKED = 0x10000 };

// ---- the access table ----
// Every hardware access of the x86 PMU drivers.  `x86_pmu_hw` points at the
// instructions (x86_pmu_native_ops); the test build's register model
// replaces it before the boot selection or around a suite case.
struct x86_pmu_hw_ops {
  const char *name;
  // CPUID (leaf, sub-leaf) into regs[0..3] = EAX, EBX, ECX, EDX.
  void (*cpuid)(u32 leaf, u32 sub, u32 regs[4]);
  // 0, or -EIO when the access faults.
  int (*rdmsr)(u32 msr, u64 *value);
  int (*wrmsr)(u32 msr, u64 value);
  // RDPMC (counter number, bit 30 for fixed counters); 0 or -EIO.
  int (*rdpmc)(u32 number, u64 *value);
  // The local APIC performance-counter entry (register 0x340).
  void (*lvtpc_write)(u32 value);
  u32 (*lvtpc_read)(void);
  // XSAVES and XRSTORS of the architectural-LBR state component alone into
  // or from a 64-byte aligned area; none where they are not offered.
  void (*lbr_xsaves)(union fpu_image *area);
  void (*lbr_xrstors)(union fpu_image *area);
};
extern const struct x86_pmu_hw_ops x86_pmu_native_ops;
extern const struct x86_pmu_hw_ops *x86_pmu_hw;

static inline void x86_pmu_cpuid(u32 leaf, u32 sub, u32 regs[4]) { x86_pmu_hw->cpuid(leaf, sub, regs); }
static inline int x86_pmu_rdmsr_safe(u32 msr, u64 *value) { return x86_pmu_hw->rdmsr(msr, value); }
static inline int x86_pmu_wrmsr_safe(u32 msr, u64 value) { return x86_pmu_hw->wrmsr(msr, value); }
// The forms for registers known to exist: a fault reads as 0 and drops the write.
static inline u64 x86_pmu_rdmsr(u32 msr) {
  u64 v = 0;
  if (x86_pmu_hw->rdmsr(msr, &v)) v = 0;
  return v;
}
static inline void x86_pmu_wrmsr(u32 msr, u64 value) { (void)x86_pmu_hw->wrmsr(msr, value); }

// Compare-and-exchange of a 64-bit counter value (cmpxchg8b): the events'
// fields are only 4-byte aligned, so the compiler's atomics would be library
// calls.  A torn read of the old value only makes the exchange fail and retry.
static inline bool x86_pmu_cmpxchg64(u64 *ptr, u64 old, u64 val) {
  bool ok;
  __asm__ __volatile__("lock; cmpxchg8b %1\n\tsete %0"
                       : "=q"(ok), "+m"(*ptr), "+A"(old)
                       : "b"((u32)val), "c"((u32)(val >> 32))
                       : "memory", "cc");
  return ok;
}
static inline u64 x86_pmu_rdpmc(u32 number) {
  u64 v = 0;
  if (x86_pmu_hw->rdpmc(number, &v)) v = 0;
  return v;
}
static inline void x86_pmu_lvtpc_write(u32 value) { x86_pmu_hw->lvtpc_write(value); }

// ---- counter constraints ----
struct counter_constraint {
  u64 counters;      // allowed counters (bit = counter index)
  u64 code;          // configuration bits that identify the event
  u64 match_mask;    // bits of the configuration compared with code
  int weight;        // bits in counters; -1 ends a table
  int overlap;       // the scheduler keeps a fallback point for it
  int flags;         // PERF_X86_EVENT_* imposed on the event
  unsigned int range;  // 0 exact; n: the n + 1 codes from code on
};

constexpr struct counter_constraint counter_constraint_make(u64 code, u64 match, u64 counters, int flags = 0,
                                                            int overlap = 0, unsigned int range = 0) {
  return {counters, code, match, __builtin_popcountll(counters), overlap, flags, range};
}
// Event select alone; event and unit mask; a fixed counter n; a range of codes; the end of a table.
constexpr struct counter_constraint EVENT_CONSTRAINT(u64 code, u64 counters) {
  return counter_constraint_make(code, X86_CONSTRAINT_EVENT_MASK, counters);
}
constexpr struct counter_constraint UEVENT_CONSTRAINT(u64 code, u64 counters) {
  return counter_constraint_make(code, X86_CONSTRAINT_UEVENT_MASK, counters);
}
constexpr struct counter_constraint FIXED_EVENT_CONSTRAINT(u64 code, int n) {
  return counter_constraint_make(code, X86_CONSTRAINT_FIXED_MASK, 1ull << (INTEL_PMC_IDX_FIXED + n));
}
constexpr struct counter_constraint EVENT_CONSTRAINT_RANGE(u64 first, u64 last, u64 counters) {
  return counter_constraint_make(first, X86_CONSTRAINT_EVENT_MASK, counters, 0, 0, (unsigned int)(last - first));
}
constexpr struct counter_constraint EVENT_CONSTRAINT_END = {0, 0, 0, -1, 0, 0, 0};

// Whether a constraint entry matches a configuration.
static inline bool counter_constraint_matches(const struct counter_constraint *c, u64 config) {
  return (u64)((config & c->match_mask) - c->code) <= (u64)c->range;
}
// The first matching entry of a table (ended by weight -1), or none.
const struct counter_constraint *counter_constraint_lookup(const struct counter_constraint *table, u64 config);

// The unconstrained constraint (every general-purpose counter), built at boot;
// the empty one (no counter).
extern struct counter_constraint x86_unconstrained;
extern const struct counter_constraint x86_empty_constraint;

// ---- companion registers ----
struct extra_msr_rule {
  u32 event;          // event code (and unit mask) it applies to
  u32 msr;            // 0 ends a table
  u64 config_mask;    // bits of the configuration compared with event
  u64 valid_mask;     // valid bits of the companion value (config1)
  int slot;           // shared companion register slot
  bool accessible;    // set at boot by probing the MSR
};
constexpr struct extra_msr_rule EXTRA_MSR_RULE(u32 event, u32 msr, u64 config_mask, u64 valid, int slot) {
  return {event, msr, config_mask, valid, slot, false};
}
constexpr struct extra_msr_rule EXTRA_MSR_RULE_END = {0, 0, 0, 0, 0, false};

// Shared companion register slots.
enum : int {
  EXTRA_REG_NONE = -1,
  EXTRA_REG_RSP_0 = 0,
  EXTRA_REG_RSP_1 = 1,
  EXTRA_REG_LBR = 2,
  EXTRA_REG_LDLAT = 3,
  EXTRA_REG_FE = 4,
  EXTRA_REG_MAX = 5,
};

// ---- the per-CPU counter state ----
struct intel_shared_regs;    // companion registers shared by the threads of a core
struct intel_excl_cntrs;     // exclusive-counter record of a core
struct debug_store;
struct amd_nb;

// Transaction kinds.
enum : unsigned int { PERF_TXN_ADD = 0x1, PERF_TXN_READ = 0x2 };

struct x86_pmu_cpu_state {
  struct perf_event *event_on_counter[X86_PMC_IDX_MAX];
  u64 counting_mask;
  u64 started_mask;
  int is_enabled;
  int nr_collected;
  int nr_new;
  int nr_in_txn;
  int nr_pairs;
  int nr_pairs_in_txn;
  int nr_metrics;
  int nr_metrics_in_txn;
  int counter_of[X86_PMC_IDX_MAX];
  u64 counter_tags[X86_PMC_IDX_MAX];
  struct perf_event *collected[X86_PMC_IDX_MAX];
  const struct counter_constraint *collected_constraint[X86_PMC_IDX_MAX];
  unsigned int txn_kind;
  int is_scratch;
  int pebs_target;  // 0 unset, 1 debug store, 2 processor trace
  u64 last_programmed[X86_PMC_IDX_MAX];
  // Event-select bits that must not reach the hardware (AMD).
  u64 exclusion_mask;

  // Intel.
  u64 guest_mask;       // counters of events excluding the host: they count in the guest only
  u64 host_mask;        // counters of events excluding the guest: they count in the host only
  u64 checkpoint_mask;  // counters counting checkpointed transaction events
  u64 pebs_enabled;
  struct intel_shared_regs *shared_regs;
  struct counter_constraint *dynamic_constraints;  // copy area, X86_PMC_IDX_MAX entries
  struct intel_excl_cntrs *excl_cntrs;
  int excl_thread_id;   // 0 or 1
  int sibling_exclusive;  // the other thread of the core has exclusive events (kept by the Intel scheme)
  u64 tfa_shadow;

  // Memory a starting CPU parks to be freed once it is online.
  void *kfree_on_online[2];

  // Debug store, branch records, AMD northbridge.
  struct debug_store *ds;
  int lbr_users;
  struct amd_nb *amd_nb;
};

// This CPU's state (one CPU).
struct x86_pmu_cpu_state *x86_pmu_this_cpu(void);
// The vendor's extras of a scratch state used for validation (set by the
// vendor driver; empty: none): prepare (0 or -ENOMEM) and release.
extern int (*x86_pmu_scratch_prepare)(struct x86_pmu_cpu_state *cpuc);
extern void (*x86_pmu_scratch_release)(struct x86_pmu_cpu_state *cpuc);

// ---- the description record ----
struct x86_pmu_fixup {
  struct x86_pmu_fixup *next;
  void (*routine)(void);
};

struct x86_pmu_lbr_map_entry {
  u64 filter_bit;  // branch-filter bit
  u64 reg_bits;    // register bits it sets
};

struct x86_pmu_guest_msr {
  u32 msr;
  u64 host, guest;
};

// pmu_flags bits.
enum : u64 {
  PMU_FL_NO_HT_SHARING = 0x1,
  PMU_FL_HAS_RSP_1 = 0x2,
  PMU_FL_EXCL_CNTRS = 0x4,
  PMU_FL_EXCL_ENABLED = 0x8,
  PMU_FL_PEBS_ALL = 0x10,
  PMU_FL_TFA = 0x20,
  PMU_FL_PAIR = 0x40,
};

// exclusive_users slots.
enum : int { X86_EXCL_LBR = 0, X86_EXCL_BTS = 1, X86_EXCL_PT = 2, X86_EXCL_MAX = 3 };

struct x86_pmu_record {
  const char *name;                                                  // 1
  int version;                                                       // 2
  int (*on_interrupt)(struct saved_regs *regs);                      // 3
  void (*stop_all)(void);                                            // 4
  void (*start_all)(int added);                                      // 5
  void (*start_one)(struct perf_event *event);                       // 6
  void (*stop_one)(struct perf_event *event);                        // 7
  void (*after_add)(struct perf_event *event);                       // 8
  void (*after_del)(struct perf_event *event);                       // 9
  void (*read_count)(struct perf_event *event);                      // 10
  int (*configure)(struct perf_event *event);                        // 11
  int (*schedule_events)(struct x86_pmu_cpu_state *cpuc, int n, int *assign);  // 12
  u32 select_msr_base;                                               // 13
  u32 counter_msr_base;                                              // 14
  int (*msr_offset)(int index, bool select);                         // 15
  int (*rdpmc_index_of)(int index);                                  // 16
  u64 (*generic_event_config)(int id);                               // 17
  int generic_event_count;                                           // 18
  int generic_counters;                                              // 19
  int fixed_counters;                                                // 20
  int counter_bits;                                                  // 21
  u64 counter_mask;                                                  // 22
  u32 arch_events_missing;                                           // 23
  int arch_events_len;                                               // 24
  int has_apic;                                                      // 25
  u64 period_max;                                                    // 26
  const struct counter_constraint *(*constraint_of)(struct x86_pmu_cpu_state *cpuc, int i,
                                                    struct perf_event *event);  // 27
  void (*release_constraint)(struct x86_pmu_cpu_state *cpuc, struct perf_event *event);  // 28
  void (*sched_begin)(struct x86_pmu_cpu_state *cpuc);               // 29
  void (*sched_commit)(struct x86_pmu_cpu_state *cpuc, int i, int counter);  // 30
  void (*sched_end)(struct x86_pmu_cpu_state *cpuc);                 // 31
  struct counter_constraint *constraints;                            // 32
  struct x86_pmu_fixup *boot_fixups;                                 // 33
  int counter_write_twice;                                           // 34
  u64 (*period_floor)(struct perf_event *event, u64 period);         // 35
  unsigned int ack_at_end : 1;                                       // 36
  unsigned int ack_while_enabled : 1;
  unsigned int freeze_on_overflow : 1;
  int rdpmc_unusable;                                                // 37
  int rdpmc_mode;                                                    // 38
  struct sysfs_attribute **format_attributes;                        // 39
  ssize_t (*events_show)(char *page, u64 config);                       // 40
  const struct sysfs_attribute_group **extra_attr_groups;            // 41
  unsigned int freeze_on_smi;                                        // 42
  int (*on_cpu_prepare)(int cpu);                                    // 43
  void (*on_cpu_starting)(int cpu);                                  // 44
  void (*on_cpu_dying)(int cpu);                                     // 45
  void (*on_cpu_dead)(int cpu);                                      // 46
  void (*microcode_check)(void);                                     // 47
  void (*on_context_switch)(struct perf_ctx *ctx, bool in);          // 48
  u64 global_ctrl;                                                   // 49
  u64 perf_capabilities;                                             // 50
  unsigned int has_bts : 1;                                          // 51
  unsigned int bts_in_use : 1;
  unsigned int has_pebs : 1;
  unsigned int pebs_in_use : 1;
  unsigned int pebs_unusable : 1;
  unsigned int pebs_precise_distribution : 1;
  unsigned int pebs_lacks_tlb_info : 1;
  unsigned int pebs_lacks_isolation : 1;
  int pebs_entry_size;                                               // 52
  int pebs_area_size;                                                // 53
  int pebs_max_events;                                               // 54
  void (*pebs_flush)(struct saved_regs *regs, void *data);           // 55
  struct counter_constraint *pebs_table;                             // 56
  void (*pebs_substitute)(struct perf_event *event);                 // 57
  u64 multi_pebs_sample_types;                                       // 58
  u64 tsx_abort_event;                                               // 59
  u32 lbr_tos;                                                       // 60
  u32 lbr_from;                                                      // 61
  u32 lbr_to;                                                        // 62
  u32 lbr_info;                                                      // 63
  u32 lbr_nr;                                                        // 64
  u64 lbr_select_mask;                                               // 65
  const struct x86_pmu_lbr_map_entry *lbr_select_map;                // 66
  bool lbr_abort_twice;                                              // 67
  bool lbr_with_trace;                                               // 68
  unsigned int lbr_depth_mask : 8;                                   // 69
  unsigned int lbr_deep_c_reset : 1;
  unsigned int lbr_lip : 1;
  unsigned int lbr_cpl : 1;
  unsigned int lbr_filter : 1;
  unsigned int lbr_call_stack : 1;
  unsigned int lbr_mispred : 1;
  unsigned int lbr_timed_lbr : 1;
  unsigned int lbr_br_type : 1;
  void (*lbr_reset)(void);                                           // 70
  void (*lbr_read)(struct x86_pmu_cpu_state *cpuc);                  // 71
  void (*lbr_save)(void *ctx);                                       // 72
  void (*lbr_restore)(void *ctx);                                    // 73
  atomic_t exclusive_users[X86_EXCL_MAX];                            // 74
  u64 (*topdown_update)(struct perf_event *event);                   // 75
  int (*topdown_set_period)(struct perf_event *event);               // 76
  void (*swap_lbr_data)(struct perf_ctx *prev, struct perf_ctx *next);  // 77
  unsigned int nb_constraints : 1;                                   // 78
  u64 pair_enable;                                                   // 79
  struct extra_msr_rule *companion_rules;                            // 80
  u64 pmu_flags;                                                     // 81
  struct x86_pmu_guest_msr *(*guest_msrs)(int *n);                   // 82
  int (*period_check)(struct perf_event *event, u64 period);         // 83
  int (*aux_output_ok)(struct perf_event *event);                    // 84

  // The cache tables of the model ([cache][operation][result]) and their
  // companion values (config1); none for models without cache events.
  const u64 (*cache_events)[3][2];
  const u64 (*cache_extra_regs)[3][2];
};

// Cache-event table dimensions.
enum : int { PERF_COUNT_HW_CACHE_MAX = 7, PERF_COUNT_HW_CACHE_OP_MAX = 3, PERF_COUNT_HW_CACHE_RESULT_MAX = 2 };
// The number of generic hardware event ids of the events directory.
enum : int { PERF_COUNT_HW_MAX = 10 };

extern struct x86_pmu_record x86_pmu_desc;
// The "cpu" pmu.
extern struct pmu x86_cpu_pmu;

// ---- operations of the core part ----
// The end of the boot set-up: an empty read_count becomes the generic
// update, empty counter operations the generic ones, schedule_events the
// generic pass; builds the unconstrained constraint.
void x86_pmu_bind_hooks(void);
// The pmu's event_init.
int x86_pmu_event_init(struct perf_event *event);
// MSRs and RDPMC number of general-purpose counter `index`.
u32 x86_pmu_config_addr(int index);
u32 x86_pmu_event_addr(int index);
u32 x86_pmu_rdpmc_index(int index);
// The generic constraint_of: the model's table (flags ORed into the
// event's x86_flags), else the unconstrained constraint.
const struct counter_constraint *x86_get_event_constraints(struct x86_pmu_cpu_state *cpuc, int i,
                                                          struct perf_event *event);
// The default read_count: the sign-extending counter update; the new raw value.
u64 x86_perf_event_update(struct perf_event *event);
// Period set-up: 1 when a new period began.
int x86_perf_event_set_period(struct perf_event *event);
// The generic configure, the counter configuration and the extra-register lookup.
int x86_pmu_configure(struct perf_event *event);
int x86_setup_perfctr(struct perf_event *event);
int x86_pmu_extra_regs(u64 config, struct perf_event *event);
// The generic counter operations.
void x86_pmu_stop_all(void);
void x86_pmu_start_all(int added);
void x86_pmu_start_one(struct perf_event *event);
void x86_pmu_stop_one(struct perf_event *event);
// The generic overflow handler.
int x86_pmu_handle_irq(struct saved_regs *regs);
// The pmu's start and stop (flags PERF_EF_*).
void x86_pmu_start(struct perf_event *event, int flags);
void x86_pmu_stop(struct perf_event *event, int flags);
// Hardware reservation and the exclusive facilities.
int x86_reserve_hardware(void);
void x86_release_hardware(void);
int x86_add_exclusive(unsigned int what);
void x86_del_exclusive(unsigned int what);
// The number of active events (those counted by event initialisation).
extern atomic_t x86_active_events;
// The NMI handler "PMI".
int perf_event_nmi_handler(unsigned int cls, struct saved_regs *regs);

// Counter scheduling.
int perf_assign_events(const struct counter_constraint **constraints, int n, int wmin, int wmax, int gpmax,
                       int *assign);
int x86_schedule_events(struct x86_pmu_cpu_state *cpuc, int n, int *assign);
// The maximum precision ("max_precise").
int x86_pmu_max_precise(void);

// The callbacks of the CPU hot-plug states "perf/x86:prepare" (prepare,
// dead), "perf/x86:starting" (starting, dying) and "perf/x86:online".
int x86_pmu_prepare_cpu(unsigned int cpu);
int x86_pmu_dead_cpu(unsigned int cpu);
int x86_pmu_starting_cpu(unsigned int cpu);
int x86_pmu_dying_cpu(unsigned int cpu);
int x86_pmu_online_cpu(unsigned int cpu);

// Exported information.
struct x86_pmu_capability {
  int version;
  int num_counters_gp;
  int num_counters_fixed;
  int bit_width_gp;
  int bit_width_fixed;
  unsigned int events_mask;
  int events_mask_len;
};
void perf_get_x86_pmu_capability(struct x86_pmu_capability *cap);
struct pmu *x86_get_pmu(void);
int x86_perf_rdpmc_index(struct perf_event *event);
// The MSR values that differ between host and guest, for a hypervisor: the
// driver's list with its entry count, or none and a count of 0.
struct x86_pmu_guest_msr *perf_guest_get_msrs(int *nr);

// Architecture hooks.
void x86_pmu_apic_vector_setup(void);
void x86_pmu_print_debug_registers(void);
// The Intel-style events_show; the same with the event code given apart
// (AMD's 12-bit code, of bits 35-32 and 7-0).
ssize_t x86_event_sysfs_show(char *page, u64 config);
ssize_t x86_event_sysfs_show_code(char *page, u64 event, u64 config);

// An attribute of the "events" directory: a generic event id, or a fixed
// text (the text wins); the hardware-thread form names a text for
// processors with and without threads.
// (perf_pmu_events_attr is the core's record.)
struct perf_pmu_events_attr;
struct perf_pmu_events_ht_attr {
  struct device_attribute_file attr;
  u64 id;
  const char *event_str_ht;
  const char *event_str_noht;
};
// The show routines of the two kinds.
ssize_t events_sysfs_show(struct device *dev, struct device_attribute_file *attr, char *page);
ssize_t events_ht_sysfs_show(struct device *dev, struct device_attribute_file *attr, char *page);
// A format attribute: its name and the text it shows.
struct x86_format_attr {
  struct device_attribute_file attr;
  const char *text;
};
ssize_t x86_format_show(struct device *dev, struct device_attribute_file *attr, char *page);
// Defines format attribute `var`: file `name_` showing `text_`.
#define X86_FORMAT_ATTR(var, name_, text_) \
  struct x86_format_attr var = {{{name_, 0444}, x86_format_show, nullptr}, text_}
// The format lists of the Intel drivers: version 2 and later, and version 1
// (and P6) without "any".
extern struct sysfs_attribute *x86_intel_format_attrs[];
extern struct sysfs_attribute *x86_intel_v1_format_attrs[];
// Without "pc": Knights Corner and Zhaoxin.
extern struct sysfs_attribute *x86_knc_format_attrs[];
// The boot set-up's attribute step: "format" gets format_attributes, an
// empty events_show empties "events", extra_attr_groups become the pmu's
// update_attr_groups.
void x86_pmu_attr_groups_setup(void);
