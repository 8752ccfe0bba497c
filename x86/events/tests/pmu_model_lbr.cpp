// The register model's last-branch records, and the boot word
// "pmu_model_lbr=1" that adds them to a "pmu_model=" boot (after that word)
// with the depth and MSRs of its class, filled from the model's ticks.
#include "nolvo/errno.h"
#include "nolvo/init.h"
#include "nolvo/setup.h"
#include "nolvo/string.h"
#include "pmu_model_branch.h"

namespace {

constexpr u32 MSR_LBR_SELECT = 0x1c8, MSR_LBR_TOS = 0x1c9;
constexpr u64 DEBUGCTL_LBR = 0x1, SELECT_NO_KERNEL = 0x1, SELECT_NO_USER = 0x2;
constexpr u64 KERNEL_START = 0xc0000000ull;

u32 lbr_depth, lbr_from, lbr_to;

}  // namespace

int pmu_model_lbr_setup(u32 depth, u32 from, u32 to) {
  if (pmu_model_regs.nr_msrs + 2 + 2 * (int)depth > PMU_MODEL_MSRS) return -ENOSPC;
  lbr_depth = depth;
  lbr_from = from;
  lbr_to = to;
  pmu_model_msr_add(MSR_LBR_SELECT, 0)->write_mask = 0x3ff;
  pmu_model_msr_add(MSR_LBR_TOS, 0)->write_mask = depth - 1;
  for (u32 i = 0; i < depth; i++) {
    pmu_model_msr_add(from + i, 0);
    pmu_model_msr_add(to + i, 0);
  }
  return 0;
}

int pmu_model_lbr_branches(const struct pmu_model_branch *b, int n) {
  if (!lbr_depth || !(pmu_model_read(MSR_IA32_DEBUGCTL) & DEBUGCTL_LBR)) return 0;
  u64 select = pmu_model_read(MSR_LBR_SELECT);
  u32 tos = (u32)pmu_model_read(MSR_LBR_TOS);
  int pushed = 0;
  for (int i = 0; i < n; i++) {
    bool to_kernel = b[i].to >= KERNEL_START;
    if ((select & (to_kernel ? SELECT_NO_KERNEL : SELECT_NO_USER)) || (select & b[i].kind)) continue;
    tos = (tos + 1) & (lbr_depth - 1);
    pmu_model_set(lbr_from + tos, (b[i].from & 0xffffffffull) | (b[i].to << 32));
    pmu_model_set(lbr_to + tos, b[i].to);
    pushed++;
  }
  pmu_model_set(MSR_LBR_TOS, tos);
  return pushed;
}

namespace {

// Depth and first FROM and TO MSRs by model.
struct lbr_class {
  u32 model, depth, from, to;
};
const lbr_class classes[] = {
    {0x55, 32, 0x680, 0x6c0}, {0x5e, 32, 0x680, 0x6c0}, {0x6a, 32, 0x680, 0x6c0},
    {0x3c, 16, 0x680, 0x6c0}, {0x1e, 16, 0x680, 0x6c0}, {0x17, 4, 0x40, 0x60},
};

int __init pmu_model_lbr_param(char *s) {
  if (!s || strcmp(s, "1") || x86_pmu_hw != &pmu_model_ops) return -EINVAL;
  u32 r[4] = {};
  pmu_model_ops.cpuid(1, 0, r);
  u32 model = ((r[0] >> 4) & 0xf) | (((r[0] >> 16) & 0xf) << 4);
  for (const lbr_class &c : classes)
    if (c.model == model) return pmu_model_lbr_setup(c.depth, c.from, c.to);
  return -EINVAL;
}
early_param("pmu_model_lbr", pmu_model_lbr_param);

}  // namespace
