// The probe the free-running counter PMUs share: which of a table's MSRs
// exist (read without a fault and, unless zero is allowed, not 0); the
// events of the others are hidden.  And the update of a free-running
// count: the raw value swapped into last_raw.
#include "probe.h"

#include "../../kernel/perf/perf_internal.h"
#include "nolvo/atomic64.h"
#include "nolvo/compiler.h"
#include "nolvo/x86/pmu.h"

namespace {

u16 attr_hidden(struct kobject *, struct sysfs_attribute *, int) { return 0; }

}  // namespace

unsigned long perf_msr_probe(struct perf_msr *msr, int num, bool zero, void *data) {
  unsigned long avail = 0;
  if (num <= 0 || num >= 32) return 0;
  for (int i = 0; i < num; i++) {
    struct perf_msr *m = &msr[i];
    if (m->no_check) {
      avail |= 1ul << i;
      continue;
    }
    if (m->grp) m->grp->attr_visible = attr_hidden;
    if (!m->msr) continue;
    if (m->test && !m->test(i, data)) continue;
    u64 val;
    if (x86_pmu_rdmsr_safe((u32)m->msr, &val)) continue;
    if (!zero && !val) continue;
    if (m->grp) m->grp->attr_visible = nullptr;
    avail |= 1ul << i;
  }
  return avail;
}

// The timer of a die may update between the read and the store, hence
// the compare-and-exchange, retried with a fresh read.
u64 perf_free_running_update(struct perf_event *event, u64 (*read)(struct perf_event *event), u64 *now) {
  u64 prev, cur;
  do {
    prev = READ_ONCE(event->last_raw);
    cur = read(event);
  } while (!x86_pmu_cmpxchg64(&event->last_raw, prev, cur));
  *now = cur;
  return prev;
}
