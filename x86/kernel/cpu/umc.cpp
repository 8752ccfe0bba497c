// The "UMC" vendor record: identification and legacy model names only.
#include "nolvo/kernel.h"
#include "cpu.h"

const struct cpu_vendor_ops umc_cpu_vendor = {
    .name = "UMC",
    .ident = {"UMC UMC UMC", nullptr},
    .early_init = nullptr,
    .bsp_init = nullptr,
    .init = nullptr,
    .identify = nullptr,
    .detect_tlb = nullptr,
    .vendor = X86_VENDOR_UMC,
    .legacy_cache_size = nullptr,
    .legacy_models = {
        {4, {nullptr, "U5D", "U5S"}},
    },
};
