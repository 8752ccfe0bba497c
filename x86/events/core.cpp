// The x86 performance-event core.
#include "nolvo/x86/perf_event.h"
#include "nolvo/x86/pmu.h"

// Smallest form: no performance-event driver is registered, so nothing depends on the microcode revision; the x86 PMU driver brings the checks.
void x86_pmu_recheck_microcode(void) {}

struct x86_pmu_record x86_pmu_desc;

namespace {
struct x86_pmu_cpu_state cpu_state0;
}

struct x86_pmu_cpu_state *x86_pmu_this_cpu(void) { return &cpu_state0; }

struct counter_constraint x86_unconstrained;
const struct counter_constraint x86_empty_constraint = {0, 0, 0, 0, 0, 0, 0};

const struct counter_constraint *counter_constraint_lookup(const struct counter_constraint *table, u64 config) {
  if (!table) return nullptr;
  for (const struct counter_constraint *c = table; c->weight != -1; c++)
    if (counter_constraint_matches(c, config)) return c;
  return nullptr;
}
