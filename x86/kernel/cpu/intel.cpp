// The "Intel" vendor record: identification and legacy model names.  The
// vendor's set-up operations and TSX control come with the Intel set-up.
#include "nolvo/kernel.h"
#include "cpu.h"

const struct cpu_vendor_ops intel_cpu_vendor = {
    .name = "Intel",
    .ident = {"GenuineIntel", nullptr},
    .early_init = nullptr,
    .bsp_init = nullptr,
    .init = nullptr,
    .identify = nullptr,
    .detect_tlb = nullptr,
    .vendor = X86_VENDOR_INTEL,
    .legacy_cache_size = nullptr,
    .legacy_models = {
        {4, {"486 DX-25/33", "486 DX-50", "486 SX", "486 DX/2", "486 SL", "486 SX/2", nullptr,
             "486 DX/2-WB", "486 DX/4", "486 DX/4-WB"}},
        {5, {"Pentium 60/66 A-step", "Pentium 60/66", "Pentium 75 - 200", "OverDrive PODP5V83",
             "Pentium MMX", nullptr, nullptr, "Mobile Pentium 75 - 200", "Mobile Pentium MMX",
             "Quark SoC X1000"}},
        {6, {"Pentium Pro A-step", "Pentium Pro", nullptr, "Pentium II (Klamath)",
             "Pentium II (Deschutes)", "Pentium II (Deschutes)", "Mobile Pentium II",
             "Pentium III (Katmai)", "Pentium III (Coppermine)", nullptr, "Pentium III (Cascades)",
             "Pentium III (Tualatin)"}},
        {15, {"Pentium 4 (Unknown)", "Pentium 4 (Willamette)", "Pentium 4 (Northwood)", nullptr,
              "Pentium 4 (Foster)", "Pentium 4 (Foster)"}},
    },
};

// Smallest form: TSX is left as the firmware set it until the TSX control of the mitigations exists.
void tsx_setup(void) {}
