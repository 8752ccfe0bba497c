// The register model's processor trace: CPUID leaf 14H, the trace MSRs and
// a ToPA walker that writes scripted trace bytes into the output regions
// the way the processor does.
#pragma once

#include "pmu_model.h"

struct pmu_model_pt_caps {
  bool multi;          // multiple ToPA entries
  bool single_range;   // single range output
  u32 ranges;          // address ranges
};
// Adds the trace feature, leaf 14H and the trace MSRs to the model.
void pmu_model_pt_setup(const struct pmu_model_pt_caps *caps);
// Writes `n` scripted trace bytes (pmu_model_pt_byte of a stream position
// that runs on from 0 at set-up) as the processor does while trace control has
// trace enable: into the ToPA regions (an INT entry raises the trace
// interrupt when it fills, a STOP entry sets the stopped status and ends
// the writing) or the single range (wrapping); the output registers move.
// Returns the bytes written.
unsigned long pmu_model_pt_write(unsigned long n);
extern unsigned long pmu_model_pt_stream;
extern unsigned int pmu_model_pt_interrupts;
// The byte the walker writes at stream position `pos`.
static inline u8 pmu_model_pt_byte(unsigned long pos) { return (u8)(0x80 | ((pos * 7) & 0x7f)); }
