// The register model's client uncore: CPUID leaves 0, 1 and 4 of a family 6
// processor and the uncore MSRs of its boxes (counters of their width that
// count while their control has the enable bit).
#pragma once

#include "pmu_model.h"

// An empty model of family 6 model `model` with `cores` cores, and the
// MSRs of the client uncore boxes (global control, fixed counter, the
// cbox and arb blocks, the eighth cbox's block; on models 2E and 2F instead
// the Nehalem-EX global control, box controls and the registers of some
// boxes with their companion registers).
void pmu_model_uncore_reset(u8 model, int cores);
// The same processor without any uncore MSR.
void pmu_model_uncore_cpu(u8 model, int cores);
// An MSR of `bits` bits (its writes masked to them).
void pmu_model_uncore_msr(u32 msr, int bits);
// The uncore MSRs of family 6 model `model` added to the model as it is.
void pmu_model_uncore_add(u8 model);
// Advances the counter MSR `ctr` by `delta` when its control MSR `ctl` has
// bit 22 (the fixed control: bit 22 or bit 0); wraps at the counter's width.
void pmu_model_uncore_count(u32 ctl, u32 ctr, u64 delta);
// A tick of the SandyBridge-class and later client boxes (the global
// control's bit 29 on): every enabled counter advances by `delta`.
void pmu_model_uncore_tick(u8 model, u64 delta);
