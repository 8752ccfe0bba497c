// What the Intel core PMU's files share: the model data of core_tables.cpp
// and the selection that the boot set-up calls.
#pragma once

#include "nolvo/x86/pmu.h"

// A cache-event table: [cache][operation][result].
struct cache_table {
  u64 ids[7][3][2];
};

extern const counter_constraint intel_core_constraints[], intel_core2_constraints[], intel_nehalem_constraints[],
    intel_westmere_constraints[], intel_atom_constraints[], intel_slm_constraints[], intel_snb_constraints[],
    intel_ivb_constraints[], intel_hsw_constraints[], intel_bdw_constraints[], intel_skl_constraints[],
    intel_icl_constraints[], intel_gen_constraints[], intel_v1_constraints[];

extern const counter_constraint intel_core2_pebs[], intel_atom_pebs[], intel_slm_pebs[], intel_glm_pebs[],
    intel_nehalem_pebs[], intel_westmere_pebs[], intel_snb_pebs[], intel_ivb_pebs[], intel_hsw_pebs[],
    intel_bdw_pebs[], intel_skl_pebs[], intel_icl_pebs[];

extern const extra_msr_rule intel_nehalem_rules[], intel_westmere_rules[], intel_slm_rules[], intel_glm_rules[],
    intel_tnt_rules[], intel_snb_rules[], intel_snbep_rules[], intel_hsw_rules[], intel_knl_rules[],
    intel_skl_rules[], intel_icl_rules[];

extern const cache_table intel_core2_cache, intel_atom_cache, intel_nehalem_cache, intel_westmere_cache,
    intel_slm_cache, intel_glm_cache, intel_glp_cache, intel_snb_cache, intel_hsw_cache, intel_skl_cache;
extern const cache_table intel_nehalem_cache_extra, intel_slm_cache_extra, intel_glm_cache_extra,
    intel_snb_cache_extra, intel_hsw_cache_extra, intel_skl_cache_extra;

struct sysfs_attribute;
struct sysfs_attribute_group;
// The Intel attribute groups.
const struct sysfs_attribute_group **intel_attr_groups(void);
// Which extra formats and event aliases the model shows.
enum : unsigned {
  INTEL_FORMAT_TSX = 0x1,             // in_tx, in_tx_cp
  INTEL_FORMAT_FRONTEND = 0x2,        // frontend (Skylake and later)
  INTEL_FORMAT_TOPDOWN = 0x4,         // the top-down aliases
  INTEL_FORMAT_ICL_EVENTS = 0x8,      // the Icelake aliases
  INTEL_FORMAT_SMALL_CORE_MEM = 0x10, // the small cores' mem-loads
  INTEL_FORMAT_TOPDOWN_SMALL = 0x20,  // the Goldmont-class top-down aliases
};
unsigned intel_format_set(void);
bool intel_has_rtm(void);
bool intel_allow_tsx_force_abort(void);
void intel_set_allow_tsx_force_abort(bool allow);
// The late fix-up (hardware-thread exclusion off on one processor).
int intel_pmu_late_fixups(void);
// The boot pmu_name text.
const char *intel_pmu_name(void);

// Whether CPUID (through the access table) says a hypervisor runs us.
bool x86_pmu_under_hypervisor(void);

// The boot sequence up to the fix-ups (no registration); 0 or -ENODEV.
int x86_pmu_select_and_check(void);

// The Intel selection of the boot set-up: 0, or -19 when this processor has
// no usable architectural PMU.
int intel_pmu_init(void);

// The P6-family selection (family 6 without architectural counters): 0, or
// -19 for the models it does not know.
int p6_pmu_init(void);
// The Knights Corner selection (family 0x0B); 0.
int knc_pmu_init(void);
// The Netburst driver (family 0x0F without architectural counters): 0, or
// -19 when the processor's performance monitoring is not available.
int p4_pmu_init(void);
