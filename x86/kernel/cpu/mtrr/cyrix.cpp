// Cyrix ARRs: eight address-region registers behind the configuration
// ports; ARR7 counts in units of 64 pages.
#include "nolvo/kernel.h"
#include "nolvo/spinlock.h"
#include "nolvo/x86/cpufeature.h"
#include "nolvo/x86/mtrr.h"
#include "nolvo/x86/processor.h"
#include "../probe.h"

#define CX86_CCR3 0xc3
#define CX86_ARR_BASE 0xc4
#define CX86_RCR_BASE 0xdc

static inline void wbinvd(void) { __asm__ __volatile__("wbinvd" ::: "memory"); }

static void cyrix_get(unsigned int reg, unsigned long *base, unsigned long *size, u8 *type) {
  u8 arr = (u8)(CX86_ARR_BASE + reg * 3);
  unsigned long flags = arch_local_irq_save();
  u8 ccr3 = probe_cyrix_read(CX86_CCR3);
  probe_cyrix_write(CX86_CCR3, (u8)((ccr3 & 0x0f) | 0x10));
  u8 b0 = probe_cyrix_read(arr), b1 = probe_cyrix_read((u8)(arr + 1)), b2 = probe_cyrix_read((u8)(arr + 2));
  u8 rcr = probe_cyrix_read((u8)(CX86_RCR_BASE + reg));
  probe_cyrix_write(CX86_CCR3, ccr3);
  arch_local_irq_restore(flags);
  u32 addr = (u32)b0 << 24 | (u32)b1 << 16 | (u32)(b2 & 0xf0) << 8;
  *base = addr >> 12;
  unsigned int code = b2 & 0x0f;
  *size = code ? ((reg < 7 ? 1ul : 64ul) << (code - 1)) : 0;
  if (reg < 7) {
    switch (rcr) {
      case 8: *type = MTRR_TYPE_WRBACK; break;
      case 9: *type = MTRR_TYPE_WRCOMB; break;
      case 1: *type = MTRR_TYPE_UNCACHABLE; break;
      default: *type = MTRR_TYPE_WRTHROUGH; break;
    }
  } else {
    switch (rcr) {
      case 8: *type = MTRR_TYPE_WRCOMB; break;
      case 9: *type = MTRR_TYPE_WRBACK; break;
      case 0: *type = MTRR_TYPE_UNCACHABLE; break;
      default: *type = MTRR_TYPE_WRTHROUGH; break;
    }
  }
}

static void cyrix_set(unsigned int reg, unsigned long base, unsigned long size, u8 type) {
  u8 arr = (u8)(CX86_ARR_BASE + reg * 3);
  if (reg == 7) size >>= 6;
  size &= 0x7fff;
  u8 code = 0;
  for (unsigned long s = size; s; s >>= 1) code++;
  u8 rcr;
  if (reg < 7) rcr = type == MTRR_TYPE_UNCACHABLE ? 1 : type == MTRR_TYPE_WRCOMB ? 9 : type == MTRR_TYPE_WRTHROUGH ? 24 : 8;
  else rcr = type == MTRR_TYPE_UNCACHABLE ? 0 : type == MTRR_TYPE_WRCOMB ? 8 : type == MTRR_TYPE_WRTHROUGH ? 25 : 9;
  unsigned long cr4 = 0;
  bool pge = boot_cpu_has(X86_FEATURE_PGE);
  if (pge) {
    cr4 = cr4_read_shadow();
    cr4_update_irqsoff(0, 1ul << 7);
  }
  wbinvd();
  raw_write_cr0(read_cr0() | (1ul << 30));
  wbinvd();
  u8 ccr3 = probe_cyrix_read(CX86_CCR3);
  probe_cyrix_write(CX86_CCR3, (u8)((ccr3 & 0x0f) | 0x10));
  u32 addr = (u32)(base << 12);
  probe_cyrix_write(arr, (u8)(addr >> 24));
  probe_cyrix_write((u8)(arr + 1), (u8)(addr >> 16));
  probe_cyrix_write((u8)(arr + 2), (u8)(((addr >> 8) & 0xf0) | code));
  probe_cyrix_write((u8)(CX86_RCR_BASE + reg), rcr);
  wbinvd();
  probe_cyrix_write(CX86_CCR3, ccr3);
  raw_write_cr0(read_cr0() & ~(1ul << 30));
  if (pge) cr4_update_irqsoff(cr4 & (1ul << 7), 0);
}

static bool arr_free(unsigned int reg) {
  unsigned long b, s;
  u8 t;
  cyrix_get(reg, &b, &s, &t);
  return !s;
}

static int cyrix_pick_register(unsigned long, unsigned long size, int replace) {
  if (replace >= 0 && replace < 7) return replace;
  if (replace == 7 && size >= 64) return 7;
  if (size > 0x2000) return arr_free(7) ? 7 : -ENOSPC;
  for (unsigned int i = 0; i < 7; i++)
    if (arr_free(i)) return (int)i;
  if (size >= 64 && arr_free(7)) return 7;
  return -ENOSPC;
}

// Nothing calls it for this back-end: only the generic one reloads.
static void cyrix_reload_all(void) {}

static int cyrix_has_wc(void) { return 1; }

const struct mtrr_backend mtrr_cyrix_backend = {
    .vendor = X86_VENDOR_CYRIX,
    .uses_generic = 0,
    .set_range = cyrix_set,
    .reload_all = cyrix_reload_all,
    .get_range = cyrix_get,
    .pick_register = cyrix_pick_register,
    .validate = mtrr_generic_validate,
    .has_wc = cyrix_has_wc,
};
