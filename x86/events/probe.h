// The free-running counter PMUs ("power", "msr", "cstate_core",
// "cstate_pkg"): the MSR table they share, the probe that hides the events
// of missing registers, and their boot entry points (taking the vendor,
// family and model so that a suite can drive them on a register model).
#pragma once

#include "nolvo/sysfs.h"
#include "nolvo/types.h"

struct perf_event;
struct pmu;

struct perf_msr {
  u64 msr;                                 // 0: no MSR
  struct sysfs_attribute_group *grp;       // the event's attribute group
  bool (*test)(int idx, void *data);       // whether the entry applies
  bool no_check;                           // available without a look
};

// The entries whose register exists: a bit per entry.  count must be 1..31
// (else 0); with `zero` an MSR that reads 0 still counts.
unsigned long perf_msr_probe(struct perf_msr *msr, int num, bool zero, void *data);

// The free-running update of an event: a fresh `read` swapped into
// last_raw (into *now as well); returns the previous raw value.
u64 perf_free_running_update(struct perf_event *event, u64 (*read)(struct perf_event *event), u64 *now);

// "msr": 0, or -ENODEV without a TSC.
int msr_pmu_init(void);
// The available "msr" events (a bit per id).
unsigned long msr_pmu_events(void);
// Probes the table again (zero allowed): the new mask.
unsigned long msr_pmu_probe(void);
extern struct pmu msr_pmu;

// "power": 0 or a negative error (-ENODEV: no RAPL on this processor).
int rapl_pmu_init_for(u8 vendor, u8 family, u8 model);
void rapl_pmu_exit(void);
extern struct pmu rapl_pmu;
// The timer interval (ms) and the energy unit of a domain id (1-5) of the
// registered "power" pmu.
u64 rapl_timer_ms(void);
int rapl_domain_unit(int id);
u64 rapl_scale(struct perf_event *event, u64 delta);
void rapl_event_update(struct perf_event *event);

// "cstate_core" and "cstate_pkg": 0 or -ENODEV.
int cstate_pmu_init_for(u8 vendor, u8 family, u8 model, bool hypervisor);
void cstate_pmu_exit(void);
extern struct pmu cstate_core_pmu, cstate_pkg_pmu;
extern unsigned long cstate_core_events, cstate_pkg_events;
