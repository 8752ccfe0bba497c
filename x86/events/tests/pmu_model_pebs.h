// The register model's debug store and PEBS: the record a PEBS counter's
// overflow writes, in the record format the test chooses.
#pragma once

#include "nolvo/types.h"

struct saved_regs;

// What the next records carry besides the counter and the registers.
struct pmu_model_pebs_data {
  int format;                  // 0-3 fixed layouts, 4 adaptive (groups from MSR 0x3F2)
  u64 tsc;                     // the time stamp of formats 3 and 4
  u64 dla, dse, latency, tsx;  // the memory fields (formats 1-3, the memory-info group)
  u64 xmm[32];                 // the XMM group: XMM0-15, low and high halves
  u64 lbr[32][3];              // the branch-record group: from, to, info, newest first
  const struct saved_regs *regs;  // the registers recorded; none: the interrupted ones
};
extern struct pmu_model_pebs_data pmu_model_pebs;

// The processor gains the debug store, BTS and PEBS writing records of
// `format` (the boot word: format 0); off again with pmu_model_pebs_off.
void pmu_model_pebs_on(int format);
void pmu_model_pebs_off(void);
