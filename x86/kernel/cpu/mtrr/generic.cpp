// The architectural MTRRs: the saved state read at start-up, the change
// sequence around every register write, the variable-range operations and
// the effective memory type of a physical range.
#include "nolvo/kernel.h"
#include "nolvo/export.h"
#include "nolvo/panic.h"
#include "nolvo/spinlock.h"
#include "nolvo/x86/cpufeature.h"
#include "nolvo/x86/mtrr.h"
#include "nolvo/x86/pat.h"
#include "nolvo/x86/processor.h"
#include "nolvo/x86/tlbflush.h"
#include "../probe.h"

#define MSR_MTRRcap 0xfe
#define MSR_MTRRdefType 0x2ff
#define MSR_MTRRfix64K_00000 0x250
#define MSR_MTRRfix16K_80000 0x258
#define MSR_MTRRfix16K_A0000 0x259
#define MSR_MTRRfix4K_C0000 0x268
#define MSR_K8_SYSCFG 0xc0010010
#define MSR_K8_TOP_MEM2 0xc001001d
#define MTRR_PHYS_BASE(n) (0x200 + 2 * (n))
#define MTRR_PHYS_MASK(n) (0x201 + 2 * (n))
#define MTRR_PHYSMASK_V 0x800u
#define SYSCFG_MTRR_FIX_DRAM_MOD_EN (1u << 19)
#define SYSCFG_MTRR_TOM2_EN (1u << 21)
#define SYSCFG_TOM2_FORCE_WB (1u << 22)

struct mtrr_state_type mtrr_state;
EXPORT_SYMBOL_GPL(mtrr_state);
bool mtrr_state_valid;
u64 mtrr_amd_top2;
unsigned int mtrr_reload_differences;
static u32 saved_deftype_lo, saved_deftype_hi;
static unsigned long saved_cr4;

static const u32 fixed_msrs[11] = {
    MSR_MTRRfix64K_00000, MSR_MTRRfix16K_80000, MSR_MTRRfix16K_A0000, MSR_MTRRfix4K_C0000,
    MSR_MTRRfix4K_C0000 + 1, MSR_MTRRfix4K_C0000 + 2, MSR_MTRRfix4K_C0000 + 3, MSR_MTRRfix4K_C0000 + 4,
    MSR_MTRRfix4K_C0000 + 5, MSR_MTRRfix4K_C0000 + 6, MSR_MTRRfix4K_C0000 + 7,
};

static inline void wbinvd(void) { __asm__ __volatile__("wbinvd" ::: "memory"); }

static u64 msr_get(u32 msr) {
  u64 v = 0;
  probe_msr_read(msr, &v);
  return v;
}

// A write that may fault: the fault is reported and the sequence goes on.
static void mtrr_write_msr(u32 msr, u32 lo, u32 hi) {
  if (probe_msr_write(msr, (u64)hi << 32 | lo))
    pr_err("MTRR: CPU %u: Writing MSR %x to %x:%x failed\n", 0u, msr, lo, hi);
}

static bool amd_fam15_or_later(void) {
  const struct cpu_data *c = &boot_cpu_data;
  return (c->vendor == X86_VENDOR_AMD || c->vendor == X86_VENDOR_HYGON) && c->family >= 15;
}

// Firmware must leave the DRAM modification bit of AMD processors clear;
// it hides the fixed ranges' real types otherwise.
static void k8_check_syscfg_dram_mod_en(void) {
  if (boot_cpu_data.vendor != X86_VENDOR_AMD || boot_cpu_data.family < 15) return;
  u64 v = msr_get(MSR_K8_SYSCFG);
  if (!(v & SYSCFG_MTRR_FIX_DRAM_MOD_EN)) return;
  pr_err("[Firmware Warn]: MTRR: CPU %u: SYSCFG[MtrrFixDramModEn] not cleared by BIOS, clearing this bit\n", 0u);
  probe_msr_write(MSR_K8_SYSCFG, v & ~(u64)SYSCFG_MTRR_FIX_DRAM_MOD_EN);
}

void mtrr_read_fixed(void) {
  k8_check_syscfg_dram_mod_en();
  for (unsigned int i = 0; i < 11; i++) {
    u64 v = msr_get(fixed_msrs[i]);
    for (unsigned int k = 0; k < 8; k++) mtrr_state.fixed[i * 8 + k] = (u8)(v >> (8 * k));
  }
}

void mtrr_save_fixed(void) {
  if (boot_cpu_has(X86_FEATURE_MTRR)) mtrr_read_fixed();
}

static void print_fixed_last(unsigned int start, unsigned int end, u8 type) {
  pr_debug("  %05X-%05X %s\n", start, end - 1, mtrr_type_name(type));
}

// Runs of adjacent fixed sub-ranges of one type, one line each.
static void print_fixed(void) {
  static const struct { unsigned int first, step, count; } blocks[] = {
      {0x00000, 0x10000, 8}, {0x80000, 0x4000, 16}, {0xc0000, 0x1000, 64}};
  unsigned int idx = 0, run_start = 0, run_end = 0;
  u8 run_type = 0;
  bool open = false;
  for (const auto &b : blocks) {
    for (unsigned int k = 0; k < b.count; k++, idx++) {
      unsigned int s = b.first + k * b.step;
      u8 t = mtrr_state.fixed[idx];
      if (open && t == run_type && s == run_end) {
        run_end = s + b.step;
        continue;
      }
      if (open) print_fixed_last(run_start, run_end, run_type);
      open = true;
      run_start = s;
      run_end = s + b.step;
      run_type = t;
    }
  }
  if (open) print_fixed_last(run_start, run_end, run_type);
}

static void print_mtrr_state(void) {
  pr_debug("MTRR default type: %s\n", mtrr_type_name(mtrr_state.default_type));
  if (mtrr_state.fixed_present) {
    pr_debug("MTRR fixed ranges %sabled:\n", (mtrr_state.enabled & 3) == 3 ? "en" : "dis");
    print_fixed();
  }
  pr_debug("MTRR variable ranges %sabled:\n", (mtrr_state.enabled & 2) ? "en" : "dis");
  int width = (__builtin_ctzll(mtrr_above_width_mask) - 17) / 4;
  for (unsigned int i = 0; i < mtrr_variable_count; i++) {
    const struct mtrr_var_regs *r = &mtrr_state.variable[i];
    if (r->mask_low & MTRR_PHYSMASK_V)
      pr_debug("  %u base %0*X%05X000 mask %0*X%05X000 %s\n", i, width, r->base_high, r->base_low >> 12, width,
               r->mask_high, r->mask_low >> 12, mtrr_type_name(r->base_low & 0xff));
    else
      pr_debug("  %u disabled\n", i);
  }
  if (mtrr_amd_top2)
    pr_debug("TOM2: %016llx aka %lldM\n", (unsigned long long)mtrr_amd_top2, (long long)(mtrr_amd_top2 >> 20));
}

void mtrr_read_state(void) {
  mtrr_state.fixed_present = (msr_get(MSR_MTRRcap) >> 8) & 1;
  for (unsigned int i = 0; i < mtrr_variable_count; i++) {
    u64 b = msr_get(MTRR_PHYS_BASE(i)), m = msr_get(MTRR_PHYS_MASK(i));
    mtrr_state.variable[i] = {(u32)b, (u32)(b >> 32), (u32)m, (u32)(m >> 32)};
  }
  if (mtrr_state.fixed_present) mtrr_read_fixed();
  u64 def = msr_get(MSR_MTRRdefType);
  mtrr_state.default_type = (u8)def;
  mtrr_state.enabled = (u8)((def >> 10) & 3);
  mtrr_amd_top2 = 0;
  if (amd_fam15_or_later()) {
    u64 syscfg = msr_get(MSR_K8_SYSCFG);
    u64 both = SYSCFG_MTRR_TOM2_EN | SYSCFG_TOM2_FORCE_WB;
    if ((syscfg & both) == both) mtrr_amd_top2 = msr_get(MSR_K8_TOP_MEM2) & 0x0000ffffff800000ULL;
  }
  print_mtrr_state();
  mtrr_state_valid = true;
}

// ---- the change sequence ------------------------------------------------------------

void mtrr_change_begin(void) {
  bool ss = boot_cpu_has(X86_FEATURE_SS);
  raw_write_cr0(read_cr0() | (1ul << 30));
  if (!ss) wbinvd();
  if (boot_cpu_has(X86_FEATURE_PGE)) {
    saved_cr4 = cr4_read_shadow();
    cr4_update_irqsoff(0, 1ul << 7);
  }
  x86_flush_tlb_local();
  u64 def = msr_get(MSR_MTRRdefType);
  saved_deftype_lo = (u32)def;
  saved_deftype_hi = (u32)(def >> 32);
  mtrr_write_msr(MSR_MTRRdefType, saved_deftype_lo & ~0xcffu, saved_deftype_hi);
  if (!ss) wbinvd();
}

void mtrr_change_end(void) {
  x86_flush_tlb_local();
  mtrr_write_msr(MSR_MTRRdefType, saved_deftype_lo, saved_deftype_hi);
  raw_write_cr0(read_cr0() & ~(1ul << 30));
  if (boot_cpu_has(X86_FEATURE_PGE)) cr4_update_irqsoff(saved_cr4 & (1ul << 7), 0);
}

// ---- variable ranges ------------------------------------------------------------------

static void mtrr_generic_set(unsigned int reg, unsigned long base, unsigned long size, u8 type) {
  unsigned long flags = arch_local_irq_save();
  mtrr_change_begin();
  struct mtrr_var_regs *r = &mtrr_state.variable[reg];
  if (!size) {
    mtrr_write_msr(MTRR_PHYS_MASK(reg), 0, 0);
    *r = {};
  } else {
    r->base_low = (u32)(base << 12) | type;
    r->base_high = (u32)(((u64)base & mtrr_high_page_mask) >> 20);
    u64 neg = (u64)0 - size;
    r->mask_low = (u32)(neg << 12) | MTRR_PHYSMASK_V;
    r->mask_high = (u32)((neg & mtrr_high_page_mask) >> 20);
    mtrr_write_msr(MTRR_PHYS_BASE(reg), r->base_low, r->base_high);
    mtrr_write_msr(MTRR_PHYS_MASK(reg), r->mask_low, r->mask_high);
  }
  mtrr_change_end();
  arch_local_irq_restore(flags);
}

void mtrr_generic_get(unsigned int reg, unsigned long *base, unsigned long *size, u8 *type) {
  u64 m = msr_get(MTRR_PHYS_MASK(reg));
  if (!(m & MTRR_PHYSMASK_V)) {
    *base = 0, *size = 0, *type = 0;
    return;
  }
  u64 b = msr_get(MTRR_PHYS_BASE(reg));
  u64 mask = ((m >> 32) << 20) | ((u32)m >> 12);
  u64 fixed = mask | mtrr_above_width_mask;
  if (mask) {
    // The mask must run of ones from its top bit up; firmware that left
    // the high half out gets it filled in.
    u64 ext = mask | ~((1ULL << (63 - __builtin_clzll(mask))) - 1);
    if (ext != fixed) {
      pr_warn("mtrr: your BIOS has configured an incorrect mask, fixing it.\n");
      add_taint(TAINT_FIRMWARE_WORKAROUND, LOCKDEP_STILL_OK);
      fixed = ext;
    }
  }
  *size = (unsigned long)((u64)0 - fixed);
  *base = (unsigned long)(((b >> 32) << 20) | ((u32)b >> 12));
  *type = (u8)b;
}

int mtrr_generic_pick_register(unsigned long, unsigned long, int replace) {
  if (replace >= 0 && (unsigned int)replace < mtrr_variable_count) return replace;
  for (unsigned int i = 0; i < mtrr_variable_count; i++) {
    unsigned long b, s;
    u8 t;
    mtrr_backend->get_range(i, &b, &s, &t);
    if (!s) return (int)i;
  }
  return -ENOSPC;
}

static int mtrr_generic_has_wc(void) { return (msr_get(MSR_MTRRcap) >> 10) & 1; }

int mtrr_generic_validate(unsigned long base, unsigned long size, unsigned int type) {
  const struct cpu_data *c = &boot_cpu_data;
  if (mtrr_backend && mtrr_backend->vendor == X86_VENDOR_INTEL && c->family == 6 && c->model == 1 &&
      c->stepping <= 7) {
    if (base & 0x3ff) {
      pr_warn("mtrr: base(0x%lx000) is not 4 MiB aligned\n", base);
      return -EINVAL;
    }
    if (!(base + size < 0x70000 || base > 0x7003f) && (type == MTRR_TYPE_WRCOMB || type == MTRR_TYPE_WRBACK)) {
      pr_warn("mtrr: writable mtrr between 0x70000000 and 0x7003FFFF may hang the CPU.\n");
      return -EINVAL;
    }
  }
  // Power-of-two sizes on a base aligned to the size only.
  unsigned long b = base, last = base + size - 1;
  while ((b & 1) == 0 && (last & 1) == 1) {
    b >>= 1;
    last >>= 1;
  }
  if (b != last) {
    pr_warn("mtrr: base(0x%lx000) is not aligned on a size(0x%lx000) boundary\n", base, size);
    return -EINVAL;
  }
  return 0;
}

static unsigned int set_fixed_ranges(void) {
  unsigned int change = 0;
  for (unsigned int i = 0; i < 11; i++) {
    u64 want = 0;
    for (unsigned int k = 0; k < 8; k++) want |= (u64)mtrr_state.fixed[i * 8 + k] << (8 * k);
    if (msr_get(fixed_msrs[i]) != want) {
      mtrr_write_msr(fixed_msrs[i], (u32)want, (u32)(want >> 32));
      change = 1;
    }
  }
  return change;
}

static void mtrr_generic_reload_all(void) {
  unsigned long flags = arch_local_irq_save();
  mtrr_change_begin();
  unsigned int mask = 0;
  for (unsigned int i = 0; i < mtrr_variable_count; i++) {
    const struct mtrr_var_regs *r = &mtrr_state.variable[i];
    u64 b = msr_get(MTRR_PHYS_BASE(i)), m = msr_get(MTRR_PHYS_MASK(i));
    u32 hi_mask = (u32)(mtrr_high_page_mask >> 20);
    if ((((u32)b ^ r->base_low) & ~0xf00u) || (((u32)(b >> 32) ^ r->base_high) & hi_mask)) {
      mtrr_write_msr(MTRR_PHYS_BASE(i), r->base_low, r->base_high);
      mask |= 2;
    }
    if ((((u32)m ^ r->mask_low) & ~0x7ffu) || (((u32)(m >> 32) ^ r->mask_high) & hi_mask)) {
      mtrr_write_msr(MTRR_PHYS_MASK(i), r->mask_low, r->mask_high);
      mask |= 2;
    }
  }
  if (mtrr_state.fixed_present) {
    k8_check_syscfg_dram_mod_en();
    if (set_fixed_ranges()) mask |= 1;
  }
  if ((saved_deftype_lo & 0xff) != mtrr_state.default_type || ((saved_deftype_lo >> 10) & 3) != mtrr_state.enabled) {
    saved_deftype_lo = (saved_deftype_lo & ~0xcffu) | mtrr_state.default_type | ((u32)mtrr_state.enabled << 10);
    mask |= 4;
  }
  x86_pat_init();
  mtrr_change_end();
  arch_local_irq_restore(flags);
  mtrr_reload_differences |= mask;
}

void mtrr_report_differences(void) {
  if (!mtrr_reload_differences) return;
  if (mtrr_reload_differences & 1) pr_warn("mtrr: your CPUs had inconsistent fixed MTRR settings\n");
  if (mtrr_reload_differences & 2) pr_warn("mtrr: your CPUs had inconsistent variable MTRR settings\n");
  if (mtrr_reload_differences & 4) pr_warn("mtrr: your CPUs had inconsistent MTRRdefType settings\n");
  pr_info("mtrr: probably your BIOS does not setup all CPUs.\n");
  pr_info("mtrr: corrected configuration.\n");
}

const struct mtrr_backend mtrr_generic_backend = {
    .vendor = X86_VENDOR_INTEL,
    .uses_generic = 1,
    .set_range = mtrr_generic_set,
    .reload_all = mtrr_generic_reload_all,
    .get_range = mtrr_generic_get,
    .pick_register = mtrr_generic_pick_register,
    .validate = mtrr_generic_validate,
    .has_wc = mtrr_generic_has_wc,
};

// ---- the effective type of a range ------------------------------------------------------

static u8 combine_types(u8 a, u8 b) {
  if (a == b) return a;
  if (a == MTRR_TYPE_UNCACHABLE || b == MTRR_TYPE_UNCACHABLE) return MTRR_TYPE_UNCACHABLE;
  if ((a == MTRR_TYPE_WRBACK && b == MTRR_TYPE_WRTHROUGH) || (a == MTRR_TYPE_WRTHROUGH && b == MTRR_TYPE_WRBACK))
    return MTRR_TYPE_WRTHROUGH;
  return MTRR_TYPE_UNCACHABLE;
}

// One pass over the variable ranges for [start, end] (inclusive).  A range
// that crosses a register boundary is cut: *partial_end is where the next
// pass starts and *repeat is set.
static u8 lookup_variable(u64 start, u64 end, u64 *partial_end, bool *repeat, u8 *uniform) {
  *repeat = false;
  u8 prev = MTRR_TYPE_INVALID;
  for (unsigned int i = 0; i < mtrr_variable_count; i++) {
    const struct mtrr_var_regs *r = &mtrr_state.variable[i];
    if (!(r->mask_low & MTRR_PHYSMASK_V)) continue;
    u64 base = ((u64)r->base_high << 32) | (r->base_low & ~0xfffu);
    u64 mask = ((u64)r->mask_high << 32) | (r->mask_low & ~0xfffu);
    bool start_in = (start & mask) == (base & mask);
    bool end_in = (end & mask) == (base & mask);
    if (start_in != end_in || (start < base && base < end)) {
      u64 size = (u64)0 - (mask | (mtrr_above_width_mask << 12));
      *partial_end = start_in ? base + size : base;
      if (WARN_ON(*partial_end <= start)) *partial_end = start + 4096;
      end = *partial_end - 1;
      *repeat = true;
      *uniform = 0;
    }
    if ((start & mask) != (base & mask)) continue;
    u8 t = (u8)r->base_low;
    if (prev == MTRR_TYPE_INVALID) {
      prev = t;
      continue;
    }
    *uniform = 0;
    prev = combine_types(prev, t);
    if (prev == MTRR_TYPE_UNCACHABLE) return prev;
  }
  return prev == MTRR_TYPE_INVALID ? mtrr_state.default_type : prev;
}

u8 x86_mtrr_type_lookup(u64 start, u64 end, u8 *uniform) {
  if (!mtrr_state_valid || !(mtrr_state.enabled & 2)) return MTRR_TYPE_INVALID;
  end--;
  *uniform = 1;
  if (start < 0x100000 && mtrr_state.fixed_present && (mtrr_state.enabled & 1)) {
    *uniform = 0;
    unsigned int idx;
    if (start < 0x80000) idx = (unsigned int)(start >> 16);
    else if (start < 0xc0000) idx = 8 + (unsigned int)((start - 0x80000) >> 14);
    else idx = 24 + (unsigned int)((start - 0xc0000) >> 12);
    return mtrr_state.fixed[idx];
  }
  u64 partial_end = 0;
  bool repeat;
  u8 type = lookup_variable(start, end, &partial_end, &repeat, uniform);
  for (u64 from = partial_end; repeat; from = partial_end) {
    u8 next = lookup_variable(from, end, &partial_end, &repeat, uniform);
    type = combine_types(type, next);
  }
  // The whole range, from the caller's start, lies in TOM2's write-back memory.
  if (mtrr_amd_top2 && start >= (1ULL << 32) && end < mtrr_amd_top2) type = MTRR_TYPE_WRBACK;
  return type;
}
