// Helpers of the uncore suites: an event made by hand for a box's pmu, a
// file of a pmu's sysfs group as shown, and whether a pmu is registered.
#pragma once

#include "../intel/uncore.h"

// A counting event of `pmu` on CPU 0 with the configuration words given,
// its own group leader, inactive.
void uncore_test_event(struct perf_event *e, struct uncore_pmu *pmu, u64 config, u64 config1 = 0, u64 config2 = 0);
// The text of file `name` in the pmu's group `group` (null: the unnamed
// group), as its show operation gives it, or "" when it is absent or
// hidden.  The buffer is static.
const char *uncore_test_show(struct uncore_pmu *pmu, const char *group, const char *name);
// Whether a pmu called `name` is registered.
bool uncore_test_registered(const char *name);
