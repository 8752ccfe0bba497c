// The AMD uncore PMUs' records and set-up, shared with their suite.
#pragma once

#include "nolvo/x86/pmu.h"

// The hot-plug state that shares a record with a sibling (fixed number).
#define CPUHP_AP_PERF_X86_AMD_UNCORE_STARTING 98

// One per northbridge or cache, shared by the CPUs that share it.
struct amd_uncore {
  int id;
  int refcnt;
  int cpu;             // the owning CPU that reads for the others
  int num_counters;
  int rdpmc_base;
  u32 msr_base;
  u32 *active_mask;    // the pmu's active-CPU mask
  struct pmu *pmu;
  struct perf_event *events[6];
};

extern struct pmu amd_nb_pmu, amd_llc_pmu;
// This CPU's records (none when the kind is absent).
extern struct amd_uncore *amd_uncore_nb_rec, *amd_uncore_llc_rec;
// The names chosen by family.
extern const char *amd_uncore_nb_name, *amd_uncore_llc_name;
// The boot set-up: 0 or a negative error; the tear-down of a successful one.
int amd_uncore_init(void);
void amd_uncore_exit(void);
