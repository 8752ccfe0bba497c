// Performance-event registers: the event ABI's register numbers mapped to
// the saved frame, the mask check of the event-open call and the register
// ABI of samples (always the 32-bit one).
#include "nolvo/x86/perf_regs.h"
#include "nolvo/bug.h"
#include "nolvo/errno.h"
#include "nolvo/x86/ptrace.h"

u64 x86_perf_reg_value(const struct saved_regs *regs, int index, const u64 *xmm) {
  if (index >= PERF_REG_X86_XMM0 && index < PERF_REG_X86_XMM_MAX) return xmm ? xmm[index - PERF_REG_X86_XMM0] : 0;
  switch (index) {
    case PERF_REG_X86_AX: return regs->ax;
    case PERF_REG_X86_BX: return regs->bx;
    case PERF_REG_X86_CX: return regs->cx;
    case PERF_REG_X86_DX: return regs->dx;
    case PERF_REG_X86_SI: return regs->si;
    case PERF_REG_X86_DI: return regs->di;
    case PERF_REG_X86_BP: return regs->bp;
    case PERF_REG_X86_SP: return regs->sp;
    case PERF_REG_X86_IP: return regs->ip;
    case PERF_REG_X86_FLAGS: return regs->flags;
    case PERF_REG_X86_CS: return (u16)regs->cs;
    case PERF_REG_X86_SS: return (u16)regs->ss;
    case PERF_REG_X86_DS: return (u16)regs->ds;
    case PERF_REG_X86_ES: return (u16)regs->es;
    case PERF_REG_X86_FS: return (u16)regs->fs;
    case PERF_REG_X86_GS: return (u16)regs->gs;
    default: WARN_ON_ONCE(1); return 0;
  }
}

// Bits 32 to 63 (the XMM halves) pass here; the PMU trial refuses them on
// a PMU that cannot sample extended registers.
int x86_perf_reg_validate(u64 mask) {
  if (!mask || (mask & 0xffff0000ull)) return -EINVAL;
  return 0;
}

u64 x86_perf_reg_abi(struct task_struct *) { return PERF_SAMPLE_REGS_ABI_32; }

void x86_perf_get_user_regs(struct perf_user_regs *out, struct saved_regs *regs) {
  out->abi = PERF_SAMPLE_REGS_ABI_32;
  out->regs = regs;
}
