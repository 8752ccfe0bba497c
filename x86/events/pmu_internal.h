// What the files of the x86 core PMU share and nothing else needs.
#pragma once

#include "../../kernel/perf/perf_internal.h"
#include "nolvo/x86/pmu.h"

// Scheduling, add, delete, enable and transactions (sched.cpp).
int x86_validate_event_placement(struct perf_event *event);
void x86_pmu_enable(struct pmu *pmu);
int x86_pmu_add(struct perf_event *event, int flags);
void x86_pmu_del(struct perf_event *event, int flags);
void x86_pmu_txn_begin(struct pmu *pmu, unsigned int kind);
int x86_pmu_txn_commit(struct pmu *pmu);
void x86_pmu_txn_cancel(struct pmu *pmu);
bool x86_is_metric_event(const struct perf_event *event);

// Sysfs and user-space reads (sysfs.cpp, rdpmc.cpp).
extern const struct sysfs_attribute_group *x86_pmu_attr_groups[];
void x86_pmu_on_map(struct perf_event *event, void *mm);
void x86_pmu_on_unmap(struct perf_event *event, void *mm);
int x86_pmu_user_counter_index(struct perf_event *event);

// The debug-store buffers (Intel, reserved with the counters).
void reserve_ds_buffers(void);
void release_ds_buffers(void);

// The boot fix-up for the architectural events CPUID marks missing (Intel
// and Zhaoxin): the generic id each stands for becomes 0 in the driver's
// table, with a warning naming it.
void x86_pmu_drop_missing_arch_events(u64 *generic_events);

// The event's requested precision level (0-3).
static inline int perf_event_precision(const struct perf_event *event) {
  return (int)((event->attr.flags & perf_attr_precision_mask) >> 15);
}
