// Fault-tolerant MSR reads and writes and the single-bit updates.

#include "nolvo/errno.h"
#include "nolvo/export.h"
#include "nolvo/percpu.h"
#include "nolvo/printk.h"
#include "nolvo/x86/extable.h"
#include "nolvo/x86/msr.h"

// One value record per processor.
struct msr_value *msrs_alloc(void) {
  struct msr_value *msrs = (struct msr_value *)__alloc_percpu(sizeof(struct msr_value), 4);
  if (!msrs) {
    pr_warn("%s: error allocating msrs\n", "msrs_alloc");
    return nullptr;
  }
  return msrs;
}
EXPORT_SYMBOL(msrs_alloc);

void msrs_free(struct msr_value *msrs) { free_percpu(msrs); }
EXPORT_SYMBOL(msrs_free);

// The all-register forms live in msr_regs.S.
EXPORT_SYMBOL(rdmsr_safe_regs);
EXPORT_SYMBOL(wrmsr_safe_regs);

// The error result is set before the instruction; only a completed
// instruction clears it, and a fault resumes right behind that.
int msr_read_safe(u32 msr, u64 *value) {
  u32 lo, hi;
  int err;
  __asm__ __volatile__("movl %[eio], %[err]\n"
                       "1: rdmsr\n"
                       "xorl %[err], %[err]\n"
                       "2:\n" EXTABLE_DEFAULT_ASM("1b", "2b")
                       : [err] "=&r"(err), "=a"(lo), "=d"(hi)
                       : "c"(msr), [eio] "i"(-EIO)
                       : "memory");
  if (!err) *value = ((u64)hi << 32) | lo;
  return err;
}

int msr_write_safe(u32 msr, const u64 *value) {
  int err;
  __asm__ __volatile__("movl %[eio], %[err]\n"
                       "1: wrmsr\n"
                       "xorl %[err], %[err]\n"
                       "2:\n" EXTABLE_DEFAULT_ASM("1b", "2b")
                       : [err] "=&r"(err)
                       : "c"(msr), "a"((u32)*value), "d"((u32)(*value >> 32)), [eio] "i"(-EIO)
                       : "memory");
  return err;
}

namespace {

int msr_bit_update_safe(u32 msr, u8 bit, bool set) {
  if (bit > 63) return -EINVAL;

  u64 old;
  int err = msr_read_safe(msr, &old);
  if (err) return err;

  u64 mask = 1ull << bit;
  u64 val = set ? old | mask : old & ~mask;
  if (val == old) return 0;

  err = msr_write_safe(msr, &val);
  return err ? err : 1;
}

}  // namespace

int msr_bit_set_safe(u32 msr, u8 bit) { return msr_bit_update_safe(msr, bit, true); }

int msr_bit_clear_safe(u32 msr, u8 bit) { return msr_bit_update_safe(msr, bit, false); }
