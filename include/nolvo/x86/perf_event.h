// Objects of the x86 performance-event drivers that other parts map.
#pragma once

#include "nolvo/compiler.h"

// This processor's debug-store area (Intel): the page the processor is told
// to find its branch-trace and PEBS buffer pointers in.
extern "C" u8 cpu_debug_store[4096];

// Re-checks the settings that depend on the microcode revision, after a
// late microcode load.
void x86_pmu_recheck_microcode(void);
