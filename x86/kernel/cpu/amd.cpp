// The "AMD" vendor record: identification and legacy model names.  The
// vendor's set-up operations come with the AMD set-up.
#include "nolvo/kernel.h"
#include "cpu.h"

const struct cpu_vendor_ops amd_cpu_vendor = {
    .name = "AMD",
    .ident = {"AuthenticAMD", nullptr},
    .early_init = nullptr,
    .bsp_init = nullptr,
    .init = nullptr,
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
