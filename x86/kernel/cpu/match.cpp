// Matching the boot processor against tables of vendors, families, models,
// steppings and features, and against minimum microcode revisions.
#include "nolvo/kernel.h"
#include "nolvo/x86/cpufeature.h"

// Walks a table in order and returns the first entry whose fields all fit the boot processor, or
// null. A wildcard value skips its field, and an all-zero entry must end the table.
const struct x86_cpu_match *x86_match_cpu(const struct x86_cpu_match *table) {
  const struct cpu_data *c = &boot_cpu_data;
  for (const struct x86_cpu_match *m = table;
       m->vendor | m->family | m->model | m->steppings | m->feature; m++) {
    if (m->vendor != X86_VENDOR_ANY && m->vendor != c->vendor) continue;
    if (m->family != X86_FAMILY_ANY && m->family != c->family) continue;
    if (m->model != X86_MODEL_ANY && m->model != c->model) continue;
    // The mask has one bit per stepping: stepping 3 needs 0x8. Steppings from 16 up match just the
    // wildcard.
    if (m->steppings != X86_STEPPING_ANY && (c->stepping >= 16 || !(m->steppings & (1u << c->stepping))))
      continue;
    if (m->feature != X86_FEATURE_ANY && !cpu_has(c, m->feature)) continue;
    return m;
  }
  return nullptr;
}

// The first exact match decides; a processor not listed counts as too old.
bool x86_cpu_has_min_microcode_rev(const struct cpu_microcode_min *table) {
  const struct cpu_data *c = &boot_cpu_data;
  for (const struct cpu_microcode_min *m = table; m->family || m->model; m++) {
    if (m->vendor != c->vendor || m->family != c->family || m->model != c->model ||
        m->stepping != c->stepping)
      continue;
    return m->min_revision <= c->microcode;
  }
  return false;
}
