// Clearing a feature together with every feature that depends on it.
#include "nolvo/kernel.h"
#include "nolvo/x86/cpufeature.h"

const struct cpuid_dep cpu_feature_dependencies[] = {
    {X86_FEATURE_FXSR, X86_FEATURE_FPU},
    {X86_FEATURE_XSAVEOPT, X86_FEATURE_XSAVE},
    {X86_FEATURE_XSAVEC, X86_FEATURE_XSAVE},
    {X86_FEATURE_XSAVES, X86_FEATURE_XSAVE},
    {X86_FEATURE_AVX, X86_FEATURE_XSAVE},
    {X86_FEATURE_PKU, X86_FEATURE_XSAVE},
    {X86_FEATURE_MPX, X86_FEATURE_XSAVE},
    {X86_FEATURE_XGETBV1, X86_FEATURE_XSAVE},
    {X86_FEATURE_CMOV, X86_FEATURE_FXSR},
    {X86_FEATURE_MMX, X86_FEATURE_FXSR},
    {X86_FEATURE_MMXEXT, X86_FEATURE_MMX},
    {X86_FEATURE_FXSR_OPT, X86_FEATURE_FXSR},
    {X86_FEATURE_XSAVE, X86_FEATURE_FXSR},
    {X86_FEATURE_SSE, X86_FEATURE_FXSR},
    {X86_FEATURE_SSE2, X86_FEATURE_SSE},
    {X86_FEATURE_PNI, X86_FEATURE_SSE2},
    {X86_FEATURE_SSE4_1, X86_FEATURE_SSE2},
    {X86_FEATURE_SSE4_2, X86_FEATURE_SSE2},
    {X86_FEATURE_PCLMULQDQ, X86_FEATURE_SSE2},
    {X86_FEATURE_SSSE3, X86_FEATURE_SSE2},
    {X86_FEATURE_F16C, X86_FEATURE_SSE2},
    {X86_FEATURE_AES, X86_FEATURE_SSE2},
    {X86_FEATURE_SHA_NI, X86_FEATURE_SSE2},
    {X86_FEATURE_FMA, X86_FEATURE_AVX},
    {X86_FEATURE_AVX2, X86_FEATURE_AVX},
    {X86_FEATURE_AVX512F, X86_FEATURE_AVX},
    {X86_FEATURE_AVX512IFMA, X86_FEATURE_AVX512F},
    {X86_FEATURE_AVX512PF, X86_FEATURE_AVX512F},
    {X86_FEATURE_AVX512ER, X86_FEATURE_AVX512F},
    {X86_FEATURE_AVX512CD, X86_FEATURE_AVX512F},
    {X86_FEATURE_AVX512DQ, X86_FEATURE_AVX512F},
    {X86_FEATURE_AVX512BW, X86_FEATURE_AVX512F},
    {X86_FEATURE_AVX512VL, X86_FEATURE_AVX512F},
    {X86_FEATURE_AVX512VBMI, X86_FEATURE_AVX512F},
    {X86_FEATURE_AVX512_VBMI2, X86_FEATURE_AVX512VL},
    {X86_FEATURE_GFNI, X86_FEATURE_AVX512VL},
    {X86_FEATURE_VAES, X86_FEATURE_AVX512VL},
    {X86_FEATURE_VPCLMULQDQ, X86_FEATURE_AVX512VL},
    {X86_FEATURE_AVX512_VNNI, X86_FEATURE_AVX512VL},
    {X86_FEATURE_AVX512_BITALG, X86_FEATURE_AVX512VL},
    {X86_FEATURE_AVX512_4VNNIW, X86_FEATURE_AVX512F},
    {X86_FEATURE_AVX512_4FMAPS, X86_FEATURE_AVX512F},
    {X86_FEATURE_AVX512_VPOPCNTDQ, X86_FEATURE_AVX512F},
    {X86_FEATURE_AVX512_VP2INTERSECT, X86_FEATURE_AVX512VL},
    {X86_FEATURE_CQM_OCCUP_LLC, X86_FEATURE_CQM_LLC},
    {X86_FEATURE_CQM_MBM_TOTAL, X86_FEATURE_CQM_LLC},
    {X86_FEATURE_CQM_MBM_LOCAL, X86_FEATURE_CQM_LLC},
    {X86_FEATURE_AVX512_BF16, X86_FEATURE_AVX512VL},
    {X86_FEATURE_ENQCMD, X86_FEATURE_XSAVES},
    {X86_FEATURE_RDT_MBA_EXT, X86_FEATURE_MBA},
    {0, 0},
};

namespace {

inline bool bit_in(const u32 *set, unsigned int f) { return (set[f / 32] >> (f % 32)) & 1; }
inline void bit_add(u32 *set, unsigned int f) { set[f / 32] |= 1u << (f % 32); }

// Clears one bit in a record, or, without a record, in the boot record
// and in the forced-off mask so that later identifications clear it too.
void clear_one(struct cpu_data *c, unsigned int f) {
  if (c) {
    clear_cpu_cap(c, f);
  } else {
    clear_cpu_cap(&boot_cpu_data, f);
    bit_add(cpu_caps_forced_clear, f);
  }
}

void clear_feature_with_deps(struct cpu_data *c, unsigned int f) {
  if (WARN_ON(f >= NCAPBITS)) return;
  clear_one(c, f);

  u32 disabled[NCAPWORDS] = {};
  bit_add(disabled, f);
  // The table is not in dependency order: walk it until a pass adds nothing.
  bool changed;
  do {
    changed = false;
    for (const struct cpuid_dep *d = cpu_feature_dependencies; d->feature; d++) {
      if (!bit_in(disabled, d->depends) || bit_in(disabled, d->feature)) continue;
      bit_add(disabled, d->feature);
      clear_one(c, d->feature);
      changed = true;
    }
  } while (changed);
}

} // namespace

void cpu_clear_feature(struct cpu_data *c, unsigned int f) { clear_feature_with_deps(c, f); }

void cpu_setup_clear_feature(unsigned int f) { clear_feature_with_deps(nullptr, f); }
