// The "Centaur" vendor record; its set-up operations come with the Centaur set-up.
#include "nolvo/kernel.h"
#include "cpu.h"

const struct cpu_vendor_ops centaur_cpu_vendor = {
    .name = "Centaur",
    .ident = {"CentaurHauls", nullptr},
    .vendor = X86_VENDOR_CENTAUR,
};
