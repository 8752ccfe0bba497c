// The "NSC" and "Cyrix" vendor records; their set-up operations (and the
// Cyrix probe for processors without CPUID) come with the Cyrix set-up.
#include "nolvo/kernel.h"
#include "cpu.h"

const struct cpu_vendor_ops nsc_cpu_vendor = {
    .name = "NSC",
    .ident = {"Geode by NSC", nullptr},
    .vendor = X86_VENDOR_NSC,
};

const struct cpu_vendor_ops cyrix_cpu_vendor = {
    .name = "Cyrix",
    .ident = {"CyrixInstead", nullptr},
    .vendor = X86_VENDOR_CYRIX,
};
