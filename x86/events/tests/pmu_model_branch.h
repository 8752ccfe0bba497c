// The register model's taken branches and the two places the processor
// records them: the branch trace store (24-byte records in the buffer the
// debug-store area names) and the last-branch-record MSR stack.
#pragma once

#include "pmu_model.h"

struct saved_regs;

// Branch kinds, as the last-branch filter register (MSR 0x1C8) names them:
// a set bit there suppresses the kind.
enum : u32 {
  PMU_MODEL_BR_JCC = 0x4,
  PMU_MODEL_BR_REL_CALL = 0x8,
  PMU_MODEL_BR_REL_JMP = 0x80,
  PMU_MODEL_BR_FAR = 0x100,
};

struct pmu_model_branch {
  u64 from, to;
  u32 kind;
  bool predicted;
};

// The branches a tick that interrupted `regs` saw, oldest first: in user
// mode 32 takings of the next direct branch at or after the interrupted
// instruction (a loop's back edge), then the interrupt itself from the
// interrupted instruction into the kernel.  Returns the count (at most `max`).
int pmu_model_tick_branches(const struct saved_regs *regs, struct pmu_model_branch *out, int max);

// The branch trace store: while the debug control (MSR 0x1D9) has bits 6
// and 7, each branch taken at a privilege its bits 9 (kernel) and 10 (user)
// do not exclude is appended at the BTS index of the area MSR 0x600 names,
// up to the absolute maximum, where the store stops; a record written at or
// past the interrupt threshold with bit 8 set raises the PMU interrupt.
// Returns the records written.
int pmu_model_bts_branches(const struct pmu_model_branch *b, int n);

// The last-branch records: a stack of `depth` (a power of two) FROM MSRs
// from `from` and TO MSRs from `to`, the top of stack 0x1C9 and the filter
// 0x1C8; record format 0 (the FROM MSR holds the source in bits 31-0 and the
// target in bits 63-32).  0, or -ENOSPC when the MSR file has no room.
int pmu_model_lbr_setup(u32 depth, u32 from, u32 to);
// While the debug control has bit 0, each branch the filter does not
// suppress (bit 0: branches ending in the kernel, bit 1: ending in user
// mode, and the kind bits) is pushed on the stack.  Returns the pushes.
int pmu_model_lbr_branches(const struct pmu_model_branch *b, int n);

// A model tick: the interrupted context's branches into both.
void pmu_model_branch_tick(void);
