// Fault-tolerant access to model-specific registers.
//
// A processor may lack a register that set-up code probes; every MSR
// instruction here has an exception-table entry, so a missing register
// is an error result (-EIO), never an oops.
#pragma once

#include "nolvo/compiler.h"

// One MSR value, also seen as its two halves (low first).
struct msr_value {
  union {
    struct {
      u32 l;
      u32 h;
    };
    u64 q;
  };
};
static_assert(sizeof(msr_value) == 8);

// One record per processor from the per-processor allocator (null, with a
// warning, when it is exhausted), and its release.
struct msr_value *msrs_alloc(void);
void msrs_free(struct msr_value *msrs);

// Register words of the all-register forms, in the processor's register-
// number order.  The stack pointer's word is neither loaded nor stored.
enum msr_regs_word {
  MSR_REG_AX, MSR_REG_CX, MSR_REG_DX, MSR_REG_BX, MSR_REG_SP_UNUSED, MSR_REG_BP, MSR_REG_SI,
  MSR_REG_DI, MSR_REG_WORDS
};

// Reads the MSR into *value: 0, or -EIO on a fault (*value unchanged).
int msr_read_safe(u32 msr, u64 *value);
// Writes *value to the MSR: 0, or -EIO on a fault.
int msr_write_safe(u32 msr, const u64 *value);

// Set or clear one bit (0-63): 1 when the register was changed, 0 when the
// bit already had that state (nothing is written), -EINVAL for a bit number
// above 63, -EIO when the read or the write faults.
int msr_bit_set_safe(u32 msr, u8 bit);
int msr_bit_clear_safe(u32 msr, u8 bit);

extern "C" {
// RDMSR / WRMSR with all seven used registers loaded from the array and
// stored back into it afterwards (also after a fault, unchanged then).
// 0, or -EIO when the instruction faulted.
int rdmsr_safe_regs(u32 regs[MSR_REG_WORDS]);
int wrmsr_safe_regs(u32 regs[MSR_REG_WORDS]);
}
