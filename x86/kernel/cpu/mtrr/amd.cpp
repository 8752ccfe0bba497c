// AMD K6 MTRRs: two write-combining or uncached regions, one in each half
// of the UWCCR register.
#include "nolvo/kernel.h"
#include "nolvo/x86/mtrr.h"
#include "nolvo/x86/processor.h"
#include "../probe.h"

#define MSR_K6_UWCCR 0xc0000085

static void k6_get(unsigned int reg, unsigned long *base, unsigned long *size, u8 *type) {
  u64 v = 0;
  probe_msr_read(MSR_K6_UWCCR, &v);
  u32 half = reg ? (u32)(v >> 32) : (u32)v;
  *base = (half >> 12) & 0xfffe0;
  *type = (half & 2) ? MTRR_TYPE_WRCOMB : MTRR_TYPE_UNCACHABLE;
  *size = (half & 3) ? ((((~half) & 0x1fffc) << 3) + 32) : 0;
}

static void k6_set(unsigned int reg, unsigned long base, unsigned long size, u8 type) {
  u64 v = 0;
  probe_msr_read(MSR_K6_UWCCR, &v);
  u32 half = size ? ((((u32)(0 - size) >> 3) & 0x1fffc) | (u32)(base << 12) | (u32)(type + 1)) : 0;
  if (reg) v = (v & 0xffffffffULL) | (u64)half << 32;
  else v = (v & ~0xffffffffULL) | half;
  __asm__ __volatile__("wbinvd" ::: "memory");
  probe_msr_write(MSR_K6_UWCCR, v);
}

static int k6_validate(unsigned long base, unsigned long size, unsigned int type) {
  if (type > MTRR_TYPE_WRCOMB || size < 32 || (size & (size - 1)) || (base & (size - 1))) return -EINVAL;
  return 0;
}

static int k6_has_wc(void) { return 1; }

const struct mtrr_backend mtrr_k6_backend = {
    .vendor = X86_VENDOR_AMD,
    .uses_generic = 0,
    .set_range = k6_set,
    .reload_all = nullptr,
    .get_range = k6_get,
    .pick_register = mtrr_generic_pick_register,
    .validate = k6_validate,
    .has_wc = k6_has_wc,
};
