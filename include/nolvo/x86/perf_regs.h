// The registers performance-event samples carry: their numbering in the
// event ABI and how the core reads them from a saved frame.
#pragma once
#include "nolvo/types.h"

struct saved_regs;
struct task_struct;

enum : int {
  PERF_REG_X86_AX, PERF_REG_X86_BX, PERF_REG_X86_CX, PERF_REG_X86_DX, PERF_REG_X86_SI, PERF_REG_X86_DI,
  PERF_REG_X86_BP, PERF_REG_X86_SP, PERF_REG_X86_IP, PERF_REG_X86_FLAGS, PERF_REG_X86_CS, PERF_REG_X86_SS,
  PERF_REG_X86_DS, PERF_REG_X86_ES, PERF_REG_X86_FS, PERF_REG_X86_GS, PERF_REG_X86_32_MAX,
  PERF_REG_X86_XMM0 = 32, PERF_REG_X86_XMM_MAX = 64,
};
#define PERF_SAMPLE_REGS_ABI_32 1

// The user registers a sample takes: the ABI and the frame.
struct perf_user_regs {
  u64 abi;
  struct saved_regs *regs;
};

// The 64-bit value of register `index` of the frame; xmm is the sample's
// XMM area (16 registers of two 64-bit halves) or null.
u64 x86_perf_reg_value(const struct saved_regs *regs, int index, const u64 *xmm);
// 0, or -EINVAL when the mask is zero or names one of bits 16 to 31.
int x86_perf_reg_validate(u64 mask);
u64 x86_perf_reg_abi(struct task_struct *task);
void x86_perf_get_user_regs(struct perf_user_regs *out, struct saved_regs *regs);
