// Centaur MCRs: eight write-combining ranges; the registers cannot be read
// back, so reads come from the values last written.
#include "nolvo/kernel.h"
#include "nolvo/x86/mtrr.h"
#include "nolvo/x86/processor.h"
#include "../probe.h"

#define MSR_IDT_MCR0 0x110

static struct {
  u32 high, low;
} mtrr_centaur_saved[8];

static void centaur_get(unsigned int reg, unsigned long *base, unsigned long *size, u8 *type) {
  *base = mtrr_centaur_saved[reg].high >> 12;
  *size = (0 - (mtrr_centaur_saved[reg].low & 0xfffff000u)) >> 12;
  *type = (mtrr_centaur_saved[reg].low & 0x1f) == 0x1f ? MTRR_TYPE_WRBACK : MTRR_TYPE_WRCOMB;
}

static void centaur_set(unsigned int reg, unsigned long base, unsigned long size, u8) {
  u32 high = 0, low = 0;
  if (size) {
    high = (u32)(base << 12);
    low = (u32)((0 - size) << 12) | 0x1f;
  }
  mtrr_centaur_saved[reg].high = high;
  mtrr_centaur_saved[reg].low = low;
  probe_msr_write(MSR_IDT_MCR0 + reg, (u64)high << 32 | low);
}

static int centaur_validate(unsigned long, unsigned long, unsigned int type) {
  if (type != MTRR_TYPE_WRCOMB) {
    pr_warn("mtrr: only write-combining%s supported\n", " is");
    return -EINVAL;
  }
  return 0;
}

static int centaur_has_wc(void) { return 1; }

const struct mtrr_backend mtrr_centaur_backend = {
    .vendor = X86_VENDOR_CENTAUR,
    .uses_generic = 0,
    .set_range = centaur_set,
    .reload_all = nullptr,
    .get_range = centaur_get,
    .pick_register = mtrr_generic_pick_register,
    .validate = centaur_validate,
    .has_wc = centaur_has_wc,
};
