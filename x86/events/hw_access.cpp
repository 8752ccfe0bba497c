// The x86 PMU's access table as the instructions: CPUID, RDMSR and WRMSR
// with their fault fix-ups, RDPMC (a fault, as on processors without
// counters, reads as an error), the local APIC performance entry and the
// XSAVES pair of the architectural-LBR state component.
#include "nolvo/errno.h"
#include "nolvo/x86/apic.h"
#include "nolvo/x86/extable.h"
#include "nolvo/x86/fpu.h"
#include "nolvo/x86/msr.h"
#include "nolvo/x86/pmu.h"
#include "nolvo/x86/processor.h"

namespace {

void native_cpuid(u32 leaf, u32 sub, u32 regs[4]) { cpuid_count(leaf, sub, &regs[0], &regs[1], &regs[2], &regs[3]); }

int native_rdmsr(u32 msr, u64 *value) { return msr_read_safe(msr, value); }

int native_wrmsr(u32 msr, u64 value) { return msr_write_safe(msr, &value); }

int native_rdpmc(u32 number, u64 *value) {
  u32 lo, hi;
  int err;
  __asm__ __volatile__("movl %[eio], %[err]\n"
                       "1: rdpmc\n"
                       "xorl %[err], %[err]\n"
                       "2:\n" EXTABLE_DEFAULT_ASM("1b", "2b")
                       : [err] "=&r"(err), "=a"(lo), "=d"(hi)
                       : "c"(number), [eio] "i"(-EIO)
                       : "memory");
  if (!err) *value = ((u64)hi << 32) | lo;
  return err;
}

// Before the local APIC is set up there is no entry to program.
void native_lvtpc_write(u32 value) {
  if (apic) apic->reg_write(APIC_LVTPC, value);
}

u32 native_lvtpc_read(void) { return apic ? apic->reg_read(APIC_LVTPC) : 0; }

void native_lbr_xsaves(union fpu_image *area) { xstate_save_dynamic_supervisor(area, 1ull << XFEATURE_LBR); }
void native_lbr_xrstors(union fpu_image *area) { xstate_restore_dynamic_supervisor(area, 1ull << XFEATURE_LBR); }

}  // namespace

const struct x86_pmu_hw_ops x86_pmu_native_ops = {
    "native",           native_cpuid,      native_rdmsr,      native_wrmsr, native_rdpmc, native_lvtpc_write,
    native_lvtpc_read,  native_lbr_xsaves, native_lbr_xrstors,
};

const struct x86_pmu_hw_ops *x86_pmu_hw = &x86_pmu_native_ops;
