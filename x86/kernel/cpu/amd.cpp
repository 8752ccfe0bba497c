// The "AMD" vendor record: identification and legacy model names.  The
// vendor's set-up operations come with the AMD set-up.
#include "nolvo/kernel.h"
#include "cpu.h"
#include "nolvo/x86/cpufeature.h"

// Smallest form: of the AMD early set-up only the generation bits (3:5 for family 6, 3:4 from family 0xF) are set; the rest comes with the AMD processor set-up.
static void amd_early_init(struct cpu_data *c) {
  if (c->family == 6) set_cpu_cap(c, X86_FEATURE_K7);
  if (c->family >= 0xf) set_cpu_cap(c, X86_FEATURE_K8);
}

// The full set-up starts with the early one again.
static void amd_init(struct cpu_data *c) { amd_early_init(c); }

const struct cpu_vendor_ops amd_cpu_vendor = {
    .name = "AMD",
    .ident = {"AuthenticAMD", nullptr},
    .early_init = amd_early_init,
    .bsp_init = nullptr,
    .init = amd_init,
    .identify = nullptr,
    .detect_tlb = nullptr,
    .vendor = X86_VENDOR_AMD,
    .legacy_cache_size = nullptr,
    .legacy_models = {
        {4, {nullptr, nullptr, nullptr, "486 DX/2", nullptr, nullptr, nullptr, "486 DX/2-WB",
             "486 DX/4", "486 DX/4-WB", nullptr, nullptr, nullptr, nullptr, "Am5x86-WT",
             "Am5x86-WB"}},
    },
};
