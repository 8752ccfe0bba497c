// The "Transmeta" vendor record; its set-up operations come with the Transmeta set-up.
#include "nolvo/kernel.h"
#include "cpu.h"

const struct cpu_vendor_ops transmeta_cpu_vendor = {
    .name = "Transmeta",
    .ident = {"GenuineTMx86", "TransmetaCPU"},
    .vendor = X86_VENDOR_TRANSMETA,
};
