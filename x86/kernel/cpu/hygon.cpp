// The "Hygon" vendor record; its set-up operations come with the Hygon set-up.
#include "nolvo/kernel.h"
#include "cpu.h"

const struct cpu_vendor_ops hygon_cpu_vendor = {
    .name = "Hygon",
    .ident = {"HygonGenuine", nullptr},
    .vendor = X86_VENDOR_HYGON,
};
