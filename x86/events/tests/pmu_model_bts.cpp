// The register model's branch trace store: records appended to the buffer
// of the debug-store area while the debug control enables it.
#include "../intel/ds.h"

#include "nolvo/x86/apic.h"
#include "nolvo/x86/bts.h"
#include "nolvo/x86/hw_irq.h"
#include "pmu_model_branch.h"

namespace {

constexpr u32 MSR_DS_AREA = 0x600;
constexpr u64 DEBUGCTL_TR = 1ull << 6, DEBUGCTL_BTS = 1ull << 7, DEBUGCTL_BTINT = 1ull << 8,
              DEBUGCTL_BTS_OFF_OS = 1ull << 9, DEBUGCTL_BTS_OFF_USR = 1ull << 10;
constexpr u64 KERNEL_START = 0xc0000000ull, FLAG_PREDICTED = 1ull << 4;

}  // namespace

int pmu_model_bts_branches(const struct pmu_model_branch *b, int n) {
  u64 dbg = pmu_model_read(MSR_IA32_DEBUGCTL);
  if ((dbg & (DEBUGCTL_TR | DEBUGCTL_BTS)) != (DEBUGCTL_TR | DEBUGCTL_BTS) || !pmu_model_msr_find(MSR_DS_AREA))
    return 0;
  struct debug_store *ds = (struct debug_store *)(unsigned long)pmu_model_read(MSR_DS_AREA);
  if (!ds) return 0;
  int written = 0;
  bool past_threshold = false;
  for (int i = 0; i < n; i++) {
    // The privilege the branch is taken at is its source's.
    bool kernel = b[i].from >= KERNEL_START;
    if (dbg & (kernel ? DEBUGCTL_BTS_OFF_OS : DEBUGCTL_BTS_OFF_USR)) continue;
    if (ds->bts_index + sizeof(struct bts_record) > ds->bts_absolute_maximum) break;  // full: the store stops
    struct bts_record *r = (struct bts_record *)(unsigned long)ds->bts_index;
    r->from = b[i].from;
    r->to = b[i].to;
    r->flags = b[i].predicted ? FLAG_PREDICTED : 0;
    ds->bts_index += sizeof(struct bts_record);
    written++;
    if (ds->bts_index >= ds->bts_interrupt_threshold) past_threshold = true;
  }
  if (past_threshold && (dbg & DEBUGCTL_BTINT)) pmu_model_raise_pmi();
  return written;
}
