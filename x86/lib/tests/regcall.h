// Test helper: calls a routine with all general registers taken from an
// array and stores them all back afterwards.
#pragma once

#include "nolvo/compiler.h"

enum regcall_reg { RC_AX, RC_CX, RC_DX, RC_BX, RC_UNUSED, RC_BP, RC_SI, RC_DI, RC_NR };

extern "C" void x86lib_regcall(void (*fn)(void), u32 regs[RC_NR]);
