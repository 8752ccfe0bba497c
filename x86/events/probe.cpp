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

// Compare-and-exchange of a 64-bit value (cmpxchg8b): the field is only
// 4-byte aligned, so the compiler's atomics would be library calls.  A
// torn read of the old value only makes the exchange fail and retry.
bool cmpxchg64(u64 *ptr, u64 old, u64 val) {
  bool ok;
  __asm__ __volatile__("lock; cmpxchg8b %1\n\tsete %0"
                       : "=q"(ok), "+m"(*ptr), "+A"(old)
                       : "b"((u32)val), "c"((u32)(val >> 32))
                       : "memory", "cc");
  return ok;
}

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
  } while (!cmpxchg64(&event->last_raw, prev, cur));
  *now = cur;
  return prev;
}
