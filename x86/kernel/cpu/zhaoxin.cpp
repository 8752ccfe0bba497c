// The "zhaoxin" vendor record; its set-up operations come with the Zhaoxin set-up.
#include "nolvo/kernel.h"
#include "cpu.h"

const struct cpu_vendor_ops zhaoxin_cpu_vendor = {
    .name = "zhaoxin",
    .ident = {"  Shanghai  ", nullptr},
    .vendor = X86_VENDOR_ZHAOXIN,
};
